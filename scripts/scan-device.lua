-- The suite's main job from a script: scan every file of the device for viruses with the
-- scanner service, showing progress, and list what was found.
-- Usage: pvbload scan-device.lua [PORT] [ROOT]
local port = tonumber(arg[1] or "3333")
local root = arg[2] or "\\"
local install = "\\Program Files\\Quorvantis Mobile Antivirus"

local c = CreateObject("QVCommander.Commander")
c.InstallPath = install
c.QuarantinePath = install .. "\\_quarantine_"
c.CommPort = port
c:StartProcess()
for _ = 1, 200 do
  c:Connect()
  if c.IsConnected == 1 then break end
  Sleep(25)
end
if c.IsConnected ~= 1 then
  error("the scanner service did not answer on port " .. port)
end

print("Scanning " .. root .. " ...")
c:ScanFileOrPath(root, "*.*", 1)
local last = -1
repeat
  c:GetScanCounters()
  Sleep(200)
  if c.TotalFilesScanned ~= last then
    last = c.TotalFilesScanned
    print(string.format("  %d files in %d folders, %d infected; now: %s", c.TotalFilesScanned,
      c.TotalFoldersScanned, c.TotalFilesInfected, c.FileBeingScanned))
  end
until c.ScanInProgress == 0

print(string.format("Done: %d files in %d folders scanned, %d infected.", c.TotalFilesScanned,
  c.TotalFoldersScanned, c.TotalFilesInfected))
while true do
  c:GetNextInfectedFile()
  repeat Sleep(1) until c.NewInfectedFileInBuffer == 1
  if c.EndOfInfectedList == 1 then break end
  print(string.format("  %s\\%s: %s (%d)", c.InfectedFilePath, c.InfectedFileName,
    c.InfectedFileVirusName, c.InfectedFileVirusID))
end
c:Disconnect()
c:StopProcess()
