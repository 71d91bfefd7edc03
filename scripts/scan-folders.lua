-- Scans storage cards with the scanner service and names each infected file by its host path.
-- Usage: pvbload scan-folders.lua PORT CARD HOSTDIR [CARD HOSTDIR]...
-- Prints "HOSTPATH: VIRUSNAME FOUND" per infected file and a summary; progress goes to stderr.
-- Ends with status 0 when all is clean, 3 when something is infected (errors end the script).
local port = tonumber(arg[1])
local cards = {}
for i = 2, #arg, 2 do
  cards[#cards + 1] = { name = arg[i], host = arg[i + 1] }
end
local install = "\\Program Files\\Quorvantis Mobile Antivirus"

-- The host file a device path on one of the cards stands for.
local function HostPath(card, devicePath)
  local prefix = "\\" .. card.name
  local rest = devicePath:sub(#prefix + 1)
  if devicePath:sub(1, #prefix) ~= prefix then return devicePath end
  return card.host .. rest:gsub("\\", "/")
end

local c = CreateObject("QVCommander.Commander")
c.InstallPath = install
c.QuarantinePath = install .. "\\_quarantine_"
c.CommPort = port
c:StartProcess()

local files, folders, infected = 0, 0, 0
local ok, err = pcall(function()
  for _ = 1, 200 do
    c:Connect()
    if c.IsConnected == 1 then break end
    Sleep(25)
  end
  if c.IsConnected ~= 1 then
    error("the scanner service did not answer on port " .. port)
  end
  for _, card in ipairs(cards) do
    io.stderr:write("Scanning " .. card.host .. " ...\n")
    c:ScanFileOrPath("\\" .. card.name, "*.*", 1)
    local last = -1
    repeat
      Sleep(200)
      c:GetScanCounters()
      if c.TotalFilesScanned ~= last then
        last = c.TotalFilesScanned
        io.stderr:write(string.format("  %d files in %d folders, %d infected\n",
          c.TotalFilesScanned, c.TotalFoldersScanned, c.TotalFilesInfected))
      end
    until c.ScanInProgress == 0
    files = files + c.TotalFilesScanned
    folders = folders + c.TotalFoldersScanned
    infected = infected + c.TotalFilesInfected
    while true do
      c:GetNextInfectedFile()
      repeat Sleep(10) until c.NewInfectedFileInBuffer == 1
      if c.EndOfInfectedList == 1 then break end
      print(string.format("%s: %s FOUND",
        HostPath(card, c.InfectedFilePath .. "\\" .. c.InfectedFileName), c.InfectedFileVirusName))
    end
  end
end)
c:Disconnect()
c:StopProcess()
if not ok then error(err, 0) end
print(string.format("Scanned: %d files in %d folders, %d infected.", files, folders, infected))
io.stdout:flush()
os.exit(infected > 0 and 3 or 0, true)
