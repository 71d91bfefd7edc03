// What the scripts that drive Commander share: the Lua that connects and follows a scan, and the
// device that the service runs on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qvtest/device.h"

// Starts the service of Commander `c` and connects to it, trying for up to ten seconds; then
// defines scanEnded(limit), which polls the counters until the scan has ended (or `limit` polls
// have passed) and gives them as "files|folders|infected|in progress", and nextInfected(), which
// asks for the next entry of the infected list and gives true at its end.
inline constexpr char kLuaConnect[] = R"(c:StartProcess()
for i = 1, 400 do
  c:Connect()
  if c.IsConnected == 1 then break end
  Sleep(25)
end
local function scanEnded(limit)
  local polls = 0
  repeat
    c:GetScanCounters()
    Sleep(20)
    polls = polls + 1
  until c.ScanInProgress == 0 or polls > limit
  return c.TotalFilesScanned .. "|" .. c.TotalFoldersScanned .. "|" .. c.TotalFilesInfected ..
         "|" .. c.ScanInProgress
end
local function nextInfected()
  c:GetNextInfectedFile()
  local waits = 0
  while c.NewInfectedFileInBuffer ~= 1 and waits <= 4000 do Sleep(5) waits = waits + 1 end
  return c.EndOfInfectedList == 1
end
)";

// Commander registered on the device, with the service and the virus database in `suite`.
inline void InstallService(const qvtest::TempDevice& dev, const std::string& suite) {
    const qvtest::Outcome r = qvtest::RegisterLibrary(dev, "QVCommander.so");
    ASSERT_EQ(r.status, 0) << r.err;
    dev.InstallProgram("QVFileScanner.exe", suite + "\\QVFileScanner.exe");
    std::filesystem::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                               dev.Host(suite + "\\QVVirusDB.dat"));
}
