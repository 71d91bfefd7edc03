-- QuorvantisMobile.vb: the user interface of Quorvantis Mobile Antivirus, a Lua script that the
-- script host runs from the installation folder (QVLoader starts it). This front end does what
-- the interface does at start and then scans the whole device for viruses with progress.
-- Usage: pvbload QuorvantisMobile.vb [PORT] [ROOT]
local port = tonumber(arg[1] or "3333")
local root = arg[2] or "\\"

-- Where the suite lives; the working folders and the pictures are made ready.
local config = CreateObject("QVEnvMon.QVConfig")
config:Initialize()
-- Read once, at once: it releases the loader, which then starts the guard.
local byLoader = config.IsNormalStartUp == 1

-- The utility object holds the shared instance block, through which a second start of the
-- loader finds this interface; the window is the terminal it runs in, when that names one.
local util = CreateObject("QVCommander.QVUtilPkg")
util:SetTopWindow(tonumber(os.getenv("WINDOWID") or "0") or 0)
util.InstallPath = config.InstallPath
util.QuarantinePath = config.QuarantinePath

print("Quorvantis Mobile Antivirus, installed in " .. config.InstallPath ..
  (byLoader and "" or " (not started by QVLoader)"))

local c = CreateObject("QVCommander.Commander")
c.InstallPath = config.InstallPath
c.QuarantinePath = config.QuarantinePath
c.CommPort = port
c:StartProcess()
for _ = 1, 200 do
  c:Connect()
  if c.IsConnected == 1 then break end
  Sleep(25)
end
if c.IsConnected ~= 1 then
  c:StopProcess()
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
  repeat Sleep(10) until c.NewInfectedFileInBuffer == 1
  if c.EndOfInfectedList == 1 then break end
  print(string.format("  %s\\%s: %s (%d)", c.InfectedFilePath, c.InfectedFileName,
    c.InfectedFileVirusName, c.InfectedFileVirusID))
end
c:Disconnect()
c:StopProcess()
