-- Quorvantis Mobile Antivirus: the user interface, a Lua script run by the script host pvbload.
-- With a command it works for the shell; without one, on a terminal, it shows menus.
-- Everything the suite does is reached through its automation objects.
local USAGE = [[
Usage: pvbload QuorvantisMobile.vb [--port=N] COMMAND [ARGUMENTS]
Commands:
  scan PATH [--quarantine|--delete]     virus scan of a folder or a file; lines "path: VIRUS
                                        FOUND" and a summary
  search FOLDER TEXT [--case] [--hex]   files that hold TEXT, letter case ignored unless --case
                                        (--hex: the bytes "4D 5A" or "4D5A", matched exactly)
  quarantine list                       files kept in the quarantine
  quarantine restore ID                 put a quarantined file back where it was
  quarantine delete ID                  remove a quarantined file for good
  update [--apply|--drop]               download the newest update (and start it), or drop one
                                        that waits to start instead of the interface
  processes [--threads] [--modules]     running processes, with their threads and modules
  kill PID [--yes]                      end a process (PID in decimal or as the list shows it),
                                        after asking (--yes: without asking)
  switch PID                            bring a process's window to the front
  sysinfo                               memory, storage, battery and device
  regviewer                             start the registry viewer, report it, end it
  guard start|close|status              start, end or ask after the real-time guard (SentryWatch)
  menu                                  the interactive menus (the default on a terminal)
  --help                                this text
Exit status: 0 clean or done, 1 infected files found, 2 error.]]

local EXIT_CLEAN, EXIT_INFECTED, EXIT_ERROR = 0, 1, 2
-- A failure (any negative state) or one of the three ends of a run.
local function UpdateFinal(state) return state < 0 or state == 7 or state == 8 or state == 10 end
local UPDATE_TEXT = {
  [-7] = "the download took too long", [-6] = "the update is too large or there is no room for it",
  [-5] = "the server sent the download elsewhere than to a web address; that was refused",
  [-1] = "the update could not be started", [-3] = "the download failed",
  [-4] = "no connection to the update server", [0] = "stopped", [1] = "starting",
  [3] = "connected", [4] = "reading the update information", [5] = "starting the download",
  [6] = "downloading", [7] = "the newest update is already installed",
  [8] = "no update is available", [10] = "update downloaded",
}

-- Errors meant for the user carry this mark so that they are shown without a Lua position.
local UserError = {}
local function Fail(text) error(setmetatable({text = text}, UserError), 0) end
local function ErrorText(e)
  if getmetatable(e) == UserError then return e.text end
  return tostring(e)
end

-- Every file is reached through the suite's own resolution on the device (storage cards
-- included, nothing outside the device); the script never turns a device path into a host path.
local session = {}
local function Exists(devicePath) return session.util:FileExists(devicePath) ~= 0 end
local function Join(folder, name)
  if folder:sub(-1) == "\\" then return folder .. name end
  return folder .. "\\" .. name
end
local function DevicePathOf(text)
  -- A person may type "/My Documents" or "My Documents"; the device wants "\My Documents".
  text = text:gsub("/", "\\")
  if text:sub(1, 1) ~= "\\" then text = "\\" .. text end
  if #text > 1 and text:sub(-1) == "\\" then text = text:sub(1, -2) end
  return text
end

-- Names as a person or a script may read them, escaped as `ls -b` does: a name can neither drive
-- the terminal nor forge a line. A device path keeps its separators; a name's own characters that
-- a device name cannot hold (kept as U+F000 + code) are shown as what they stand for, a backslash
-- as "\\". Bytes that are not UTF-8 are shown in octal.
local ESCAPES = {[7] = "\\a", [8] = "\\b", [9] = "\\t", [10] = "\\n", [11] = "\\v", [12] = "\\f",
  [13] = "\\r", [27] = "\\e", [92] = "\\\\"}
local function EscapeCode(c)
  if ESCAPES[c] then return ESCAPES[c] end
  if c < 32 or c == 127 then return string.format("\\%03o", c) end
  return utf8.char(c)
end
local function Show(text, hostPath)
  local out, i, n = {}, 1, #text
  while i <= n do
    local b = text:byte(i)
    local ok, c = pcall(utf8.codepoint, text, i)
    if b < 128 then
      out[#out + 1] = (b == 92 and not hostPath) and "\\" or EscapeCode(b)
      i = i + 1
    elseif ok and c then
      if c >= 0xF001 and c < 0xF080 then
        out[#out + 1] = EscapeCode(c - 0xF000)
      elseif (c >= 0x80 and c < 0xA0) or c == 0x2028 or c == 0x2029 then
        out[#out + 1] = string.format("\\u%04X", c)  -- line and terminal controls of Unicode
      else
        out[#out + 1] = utf8.char(c)
      end
      i = i + #utf8.char(c)
    else
      out[#out + 1] = string.format("\\%03o", b)
      i = i + 1
    end
  end
  return table.concat(out)
end

local function Out(...) io.stdout:write(string.format(...), "\n") io.stdout:flush() end
local function Note(...) io.stderr:write(string.format(...), "\n") io.stderr:flush() end

-- The session: configuration first, then the utility object that publishes the interface.
session.port = tonumber(os.getenv("QV_PORT") or "") or 3333

local function Open()
  local cfg = CreateObject("QVEnvMon.QVConfig")
  cfg:Initialize()
  session.cfg = cfg
  session.normal = cfg.IsNormalStartUp
  session.install = cfg.InstallPath
  session.quarantine = cfg.QuarantinePath
  session.updates = cfg.OnLineUpdatePath
  local util = CreateObject("QVCommander.QVUtilPkg")
  -- A terminal has no window of the suite's own: 0 keeps the instance block without a window.
  util:SetTopWindow(0)
  util.InstallPath = session.install
  util.QuarantinePath = session.quarantine
  session.util = util
end

local function CloseScanner()
  local c = session.scanner
  if not c then return end
  session.scanner = nil
  pcall(function() if c.ScanInProgress == 1 then c:StopScan() end end)
  pcall(function() c:Disconnect() end)
  pcall(function() c:StopProcess() end)
end

local function CloseViewer()
  if not session.viewer then return end
  session.viewer = nil
  pcall(function() session.util:StopQVRegViewer() end)
end

local function CloseAll()
  CloseScanner()
  CloseViewer()
  if session.updater then
    pcall(function() session.updater:StopOnlineUpdate() end)
    session.updater = nil
  end
end

local function OpenScanner()
  if session.scanner then return session.scanner end
  local c = CreateObject("QVCommander.Commander")
  c.InstallPath = session.install
  c.QuarantinePath = session.quarantine
  c.CommPort = session.port
  session.scanner = c  -- from here on every path ends the service
  if not pcall(function() c:StartProcess() end) then
    CloseScanner()
    Fail("cannot start the scanner service " .. Join(session.install, "QVFileScanner.exe"))
  end
  -- Looked for again soon at first, then every 25 ms, for 5 s in all: a service that is up
  -- within a few milliseconds is not waited for longer.
  local waited, pause = 0, 1
  while waited < 5000 do
    c:Connect()
    if c.IsConnected == 1 then return c end
    -- A service that could not start, or a port that another program holds, is final.
    local why = c.LastError
    if why ~= "" then
      CloseScanner()
      Fail("cannot use the scanner service: " .. why)
    end
    Sleep(pause)
    waited = waited + pause
    pause = math.min(pause * 2, 25)
  end
  CloseScanner()
  Fail(string.format("the scanner service did not answer on port %d", session.port))
end

-- The service answers every command at once; a reply that does not come within this many
-- milliseconds means that it hangs (the connection itself also gives up after 10 s).
local REPLY_WAIT = 15000

-- Waits for the answer to the commands just sent; a lost or silent service ends the command.
local function Answered(c)
  local r = c:WaitForReply(REPLY_WAIT)
  if r == 1 then return end
  local why = c.LastError
  if why == "" then why = r == 0 and "the scanner service stopped answering" or
    "the connection to the scanner service was lost" end
  Fail(why)
end

local function Shorten(text, width)
  if #text <= width then return text end
  return "..." .. text:sub(-(width - 3))
end

-- Runs a started scan job to its end; `progress(c)` sees every poll. Returns the counters and the
-- infected list.
-- The service's other lists: files and folders it could not read, archives it did not look into
-- whole, and the member of an archive that holds a hit.
local LIST_NOT_READ, LIST_GIVEN_UP, LIST_MEMBER = 1, 2, 3
local LIST_SIZE = 1024
local function ReadList(c, list, count)
  local entries = {}
  for i = 0, math.min(count, LIST_SIZE) - 1 do
    local found = c:ReadListEntry(list, i)
    if found == -1 then
      local why = c.LastError
      Fail(why ~= "" and why or "the scanner service stopped answering")
    end
    if found == 0 then break end
    entries[#entries + 1] = {path = c.ListEntryPath, reason = c.ListEntryReason,
      folder = c.ListEntryKind == 1}
  end
  return entries
end

local function FinishScan(c, progress, searching)
  -- The pause between looks grows from 1 ms to 25 ms: a job of a fraction of a second is seen
  -- ending within a few milliseconds, a long one costs no more looks than before.
  local pause = 1
  repeat
    c:GetScanCounters()
    Answered(c)
    if progress then progress(c) end
    if c.ScanInProgress ~= 0 then
      Sleep(pause)
      pause = math.min(pause + 1, 25)
    end
  until c.ScanInProgress == 0
  local why = c.LastError
  if why ~= "" then Fail(why) end
  local result = {files = c.TotalFilesScanned, folders = c.TotalFoldersScanned,
    infected = c.TotalFilesInfected, list = {}, notRead = c.TotalNotRead,
    givenUp = c.ArchivesGivenUp}
  -- The list is read ahead a reply's worth at a time: an entry is mostly there at once, so it is
  -- looked at first and waited for only when it is not.
  while true do
    c:GetNextInfectedFile()
    if c.NewInfectedFileInBuffer ~= 1 then Answered(c) end
    if c.EndOfInfectedList == 1 then break end
    local folder, name = c.InfectedFilePath, c.InfectedFileName
    result.list[#result.list + 1] = {path = Join(folder, name), folder = folder, name = name,
      virus = c.InfectedFileVirusName, matches = c.TotalFileMatches}
  end
  result.unread = ReadList(c, LIST_NOT_READ, result.notRead)
  result.archives = ReadList(c, LIST_GIVEN_UP, result.givenUp)
  if not searching then
    for i, e in ipairs(result.list) do
      if c:ReadListEntry(LIST_MEMBER, i - 1) == 1 then e.member = c.ListEntryPath end
    end
  end
  return result
end

local function ProgressLine(c)
  return string.format("%d files, %d folders, %d infected: %s", c.TotalFilesScanned,
    c.TotalFoldersScanned, c.TotalFilesInfected, Show(c.FileBeingScanned))
end

-- What the user named to scan: a folder (walked with its sub-folders) or a single file (its folder
-- with the file's own name as the mask).
local ROOT_FIELD, MASK_FIELD = 63, 31
local function Target(text)
  if not text or text == "" then Fail("which folder? (for example \"\\My Documents\")") end
  local path = DevicePathOf(text)
  local kind = session.util:FileExists(path)
  if kind == 0 then Fail("no such file or folder: " .. Show(path)) end
  local t = {path = path, folder = path, mask = "*.*", sub = 1}
  if kind == 1 then
    t.folder, t.mask = path:match("^(.*)\\([^\\]*)$")
    if t.folder == "" then t.folder = "\\" end
    t.sub = 0
    if utf8.len(t.mask) == nil or utf8.len(t.mask) > MASK_FIELD then
      Fail(string.format("the file's name is longer than the %d characters the scanner takes " ..
        "for one file; scan its folder instead: %s", MASK_FIELD, Show(path)))
    end
  end
  if (utf8.len(t.folder) or #t.folder) > ROOT_FIELD then
    Fail(string.format("the folder's path is longer than the %d characters the scanner takes; " ..
      "choose a folder nearer the root: %s", ROOT_FIELD, Show(t.folder)))
  end
  return t
end

-- Starts the job on the target and runs it to its end (see FinishScan). The service lists at most
-- LIST_SIZE files a job; when more were found the target is scanned again for the rest, so that
-- every file found is listed and can be acted on.
local function RunScan(c, t, progress, text, binary, ignoreCase)
  local all
  while true do
    c.FirstListed = all and #all.list or 0
    if text then
      c:ScanFileOrPathByString(t.folder, t.mask, t.sub, text, binary, ignoreCase, 1)
    else
      c:ScanFileOrPath(t.folder, t.mask, t.sub)
    end
    local r = FinishScan(c, progress, text ~= nil)
    if not all then
      all = r
    else
      for _, e in ipairs(r.list) do all.list[#all.list + 1] = e end
    end
    if #r.list < LIST_SIZE or #all.list >= all.infected then break end
    Note("The scanner lists %d files at a time; %d of %d listed, scanning again for the rest.",
      LIST_SIZE, #all.list, all.infected)
  end
  c.FirstListed = 0
  return all
end

-- What a scan could not look into, each on its own line: files and folders not read beside the
-- FOUND lines, archives not looked into whole on standard error. `name` shows a device path.
local function ReportUnread(r, name)
  for _, e in ipairs(r.unread) do
    Out("%s: cannot be read (%s)", name(e.path), e.reason)
  end
  if r.notRead > #r.unread then
    Out("(and %d more that could not be read)", r.notRead - #r.unread)
  end
  for _, e in ipairs(r.archives) do
    Note("%s: archive not scanned whole (%s)", name(e.path), e.reason)
  end
end

-- 1 when something was found, else 2 when something could not be read, else 0.
local function ScanStatus(r)
  if r.infected > 0 then return EXIT_INFECTED end
  if r.notRead > 0 then return EXIT_ERROR end
  return EXIT_CLEAN
end

-- The member of an archive that holds the hit, on standard error beside the FOUND line.
local function NoteMember(shown, e)
  if e.member and e.member ~= "" then
    Note("%s: %s found in %s", shown, Show(e.virus), Show(e.member))
  end
end

-- Moves an infected file into the quarantine folder and records it there; the file goes back if
-- it could not be recorded.
local function Quarantine(entry)
  local target = Join(session.quarantine, entry.name)
  if Exists(target) then Fail("the quarantine folder already holds " .. Show(entry.name)) end
  if session.util:QuarantineFile(entry.path, entry.virus) == 0 then
    Fail(Show(session.util.FileError))
  end
end

local function DeleteFile(entry)
  if session.util:DeleteDeviceFile(entry.path) == 0 then Fail(Show(session.util.FileError)) end
end

local function QuarantineList()
  local records = {}
  local util = session.util
  -- A database that cannot be read ends the list too; FileError tells it from the end.
  local function Read(method, id)
    util[method](util, id)
    if util.FileError ~= "" then Fail(Show(util.FileError)) end
  end
  Read("GetAllFilesIDFromQDB", 0)
  while util.QRTN_FileID ~= -1 and #records < 100000 do
    local id = util.QRTN_FileID
    Read("GetRecordFromQDB", id)
    records[#records + 1] = {id = id, location = util.QRTN_OriginalLocation,
      name = util.QRTN_OriginalName, stored = util.QRTN_QuarantineName,
      virus = util.QRTN_VirusName, time = util.QRTN_DateTime}
    Read("GetAllFilesIDFromQDB", id)
  end
  return records
end

local function FindRecord(id)
  for _, r in ipairs(QuarantineList()) do
    if r.id == id then return r end
  end
  Fail(string.format("no quarantined file has the ID %s", Show(tostring(id))))
end

local function PrintQuarantine(records)
  if #records == 0 then
    Out("The quarantine is empty.")
    return
  end
  Out("%4s  %-20s  %-20s  %s", "ID", "Date", "Virus", "Original file")
  for _, r in ipairs(records) do
    Out("%4d  %-20s  %-20s  %s", r.id, r.time, Show(r.virus), Show(Join(r.location, r.name)))
  end
end

local function RestoreRecord(r)
  local original = Join(r.location, r.name)
  if Exists(original) then Fail(Show(original) .. " exists again; it is not overwritten") end
  if session.util:RestoreFileFromQDB(r.id) ~= 1 or not Exists(original) then
    Fail("cannot restore " .. Show(original))
  end
  return Show(original)
end

local function Processes()
  local procs = CreateObject("QVProcMgr.Processes")
  if procs:Refresh() ~= 1 then Fail("cannot list the processes") end
  local list = {}
  for i = 0, procs.Count - 1 do list[#list + 1] = procs(i) end
  return list
end

-- A process ID exactly as the list shows it (eight hexadecimal digits) or in plain decimal.
local function ParsePid(text)
  if not text or text == "" then
    Fail("which process? give its ID as the list shows it (8 hexadecimal digits) or in decimal")
  end
  if text:match("^%x%x%x%x%x%x%x%x$") then return tonumber(text, 16) end
  if text:match("^%d%d?%d?%d?%d?%d?%d?$") then return tonumber(text, 10) end
  Fail("not a process ID: " .. Show(text) ..
    " (8 hexadecimal digits as the list shows them, or a decimal number)")
end

local function FindProcess(text)
  local pid = ParsePid(text)
  for _, p in ipairs(Processes()) do
    if p.PID == pid then return p end
  end
  Fail("no process has the ID " .. Show(text))
end

-- Asks on the terminal (or standard input) before something that cannot be undone.
local function Confirm(question)
  io.stderr:write(question, " [y/N] ")
  io.stderr:flush()
  local answer = io.stdin:read("l")
  return answer ~= nil and answer:match("^%s*[yY]") ~= nil
end

local function PrintProcesses(list, threads, modules)
  Out("%8s %8s %6s  %-24s %s", "PID", "Parent", "Thrds", "Name", "Window")
  for _, p in ipairs(list) do
    local title = p.IsWindow == 1 and p.WindowTitle or ""
    Out("%8s %8s %6d  %-24s %s", p.HexPID, p.Parent, p.ThreadsCount, p.Name, title)
    if threads then
      local ts = p:Threads()
      for i = 0, ts.Count - 1 do
        local t = ts(i)
        Out("           thread %s  priority %d", t.HexTID, t.Priority)
      end
    end
    if modules then
      local ms = p:Modules()
      for i = 0, ms.Count - 1 do
        local m = ms(i)
        Out("           module %-24s %s  %d bytes  %s", m.Name, m.BaseAddress, m.BaseSize, m.Path)
      end
    end
  end
end

local function SystemInformation()
  local mem = CreateObject("QVSysInfo.PhysicalMemory")
  mem:Refresh()
  local store = CreateObject("QVSysInfo.MemoryStorage")
  store:Refresh()
  local battery = CreateObject("QVSysInfo.Battery")
  battery:Refresh()
  local general = CreateObject("QVSysInfo.General")
  general:Refresh()
  Out("Memory:    %.1f MB in use of %.1f MB, %.1f MB free (load %d%%)", mem.InUseMB, mem.TotalMB,
    mem.AvailableMB, mem.Loaded)
  Out("Storage:   %.1f MB in use of %.1f MB, %.1f MB free", store.InUseMB, store.TotalMB,
    store.AvailableMB)
  local percent = battery.BatteryLifeTimePercent
  -- 255 is the platform's "unknown" (no battery, or mains power only).
  Out("Battery:   %s, %s", percent == 255 and "unknown" or (percent .. "%"), battery.LifeTime)
  Out("Processor: %s", general.ProcessorType)
  Out("System:    %s", general.OSVersion)
  Out("Screen:    %s", general.ScreenDimensions)
end

local function StartGuard()
  -- The loader starts the guard the same way: the program in the installation folder, no
  -- command line. No automation member starts it.
  local program = session.util:HostPathOf(Join(session.install, "QVGuard.exe"))
  if program == "" then Fail("the guard is not installed") end
  local quoted = "'" .. program:gsub("'", "'\\''") .. "'"
  local log = "'" .. session.util.SuiteLogPath:gsub("'", "'\\''") .. "'"
  if not os.execute("(" .. quoted .. " </dev/null >/dev/null 2>>" .. log .. " &)") then
    Fail("cannot start the guard")
  end
end

-- Runs the update to its end; `progress(u)` sees every poll. Returns the final state.
local function RunUpdate(progress)
  local u = CreateObject("QVCommander.QVUpdater")
  u.DownloadPath = session.updates
  u:Initialize()
  session.updater = u
  u:StartOnlineUpdate()
  local state
  repeat
    Sleep(100)
    state = u.State
    if progress then progress(u, state) end
  until UpdateFinal(state)
  session.updater = nil
  return state, u
end

--------------------------------------------------------------------------------------------------
-- Commands for the shell

local commands = {}

function commands.scan(a)
  local t = Target(a[1])
  local action = a[2]
  if action and action ~= "--quarantine" and action ~= "--delete" then
    Fail("unknown option " .. action)
  end
  local c = OpenScanner()
  local r = RunScan(c, t)
  CloseScanner()
  local failed = 0
  for _, e in ipairs(r.list) do
    Out("%s: %s FOUND", Show(e.path), Show(e.virus))
    NoteMember(Show(e.path), e)
    if action then
      local ok, why = pcall(action == "--delete" and DeleteFile or Quarantine, e)
      if ok then
        Out("%s: %s", Show(e.path), action == "--delete" and "Deleted" or "Quarantined")
      else
        failed = failed + 1
        Note("%s", ErrorText(why))
      end
    end
  end
  ReportUnread(r, Show)
  Out("")
  Out("----------- SCAN SUMMARY -----------")
  Out("Scanned folder: %s", Show(t.path))
  Out("Scanned directories: %d", r.folders)
  Out("Scanned files: %d", r.files)
  Out("Infected files: %d", r.infected)
  if r.notRead > 0 then Out("Not read: %d", r.notRead) end
  if r.givenUp > 0 then Out("Archives not scanned whole: %d", r.givenUp) end
  if failed > 0 then return EXIT_ERROR end
  return ScanStatus(r)
end

-- Storage cards that stand for host folders, each infected file named by its host path, as
-- clamscan names them: "HOSTPATH: VIRUS FOUND" and a one-line summary; progress on stderr.
function commands.scanhost(a)
  if #a == 0 then Fail("which storage cards? (scanhost CARD...)") end
  local targets = {}
  for _, card in ipairs(a) do targets[#targets + 1] = Target(card) end
  local c = OpenScanner()
  local files, folders, infected, notRead = 0, 0, 0, 0
  for _, t in ipairs(targets) do
    local host = session.util:HostPathOf(t.path)
    Note("Scanning %s ...", Show(host, true))
    local last = -1
    local r = RunScan(c, t, function(s)
      if s.TotalFilesScanned ~= last then
        last = s.TotalFilesScanned
        Note("  %d files in %d folders, %d infected", s.TotalFilesScanned, s.TotalFoldersScanned,
          s.TotalFilesInfected)
      end
    end)
    files, folders, infected = files + r.files, folders + r.folders, infected + r.infected
    notRead = notRead + r.notRead
    local function HostName(devicePath)
      local where = session.util:HostPathOf(devicePath)
      if where == "" then return Show(devicePath) end  -- gone since: its device path names it
      return Show(where, true)
    end
    for _, e in ipairs(r.list) do
      Out("%s: %s FOUND", HostName(e.path), Show(e.virus))
      NoteMember(HostName(e.path), e)
    end
    ReportUnread(r, HostName)
  end
  CloseScanner()
  if notRead > 0 then
    Out("Scanned: %d files in %d folders, %d infected, %d not read.", files, folders, infected,
      notRead)
  else
    Out("Scanned: %d files in %d folders, %d infected.", files, folders, infected)
  end
  return ScanStatus({infected = infected, notRead = notRead})
end

function commands.search(a)
  local t = Target(a[1])
  local text = a[2]
  if not text or text == "" then Fail("what to search for?") end
  local ignoreCase, binary = 1, 0
  for i = 3, #a do
    if a[i] == "--case" then ignoreCase = 0
    elseif a[i] == "--hex" then binary = 1
    else Fail("unknown option " .. a[i]) end
  end
  if binary == 1 then
    -- Pairs of hexadecimal digits, blanks between pairs allowed; matched byte for byte.
    local digits = ""
    for word in text:gmatch("%S+") do
      if not word:match("^%x+$") or #word % 2 ~= 0 then
        Fail("not a run of hexadecimal byte pairs: " .. Show(text) .. " (for example \"4D 5A\")")
      end
      digits = digits .. word
    end
    text = digits:upper():gsub("%x%x", "%0 "):gsub(" $", "")
    ignoreCase = 0
  end
  local c = OpenScanner()
  local r = RunScan(c, t, nil, text, binary, ignoreCase)
  CloseScanner()
  for _, e in ipairs(r.list) do Out("%s: %d matches", Show(e.path), e.matches) end
  ReportUnread(r, Show)
  Out("")
  Out("Searched %d files in %d folders; %d hold \"%s\".", r.files, r.folders, #r.list, Show(text))
  if r.notRead > 0 then
    Out("Not read: %d", r.notRead)
    return EXIT_ERROR
  end
  return EXIT_CLEAN
end

function commands.quarantine(a)
  local what = a[1] or "list"
  if what == "list" then
    PrintQuarantine(QuarantineList())
    return EXIT_CLEAN
  end
  local id = (a[2] or ""):match("^%d+$") and tonumber(a[2])
  if what ~= "restore" and what ~= "delete" then Fail("quarantine list|restore ID|delete ID") end
  if not id then Fail("which quarantine ID? (see \"quarantine list\")") end
  local r = FindRecord(id)
  if what == "restore" then
    Out("Restored %s", RestoreRecord(r))
  else
    session.util:DeleteFileFromQDB(id)
    Out("Deleted %s (%s)", Show(Join(r.location, r.name)), Show(r.virus))
  end
  return EXIT_CLEAN
end

function commands.update(a)
  if a[1] and a[1] ~= "--apply" and a[1] ~= "--drop" then Fail("unknown option " .. a[1]) end
  if a[1] == "--drop" then
    local u = CreateObject("QVCommander.QVUpdater")
    if u.UpdatePending ~= 1 then
      Out("No update is waiting.")
    else
      u:DiscardPendingUpdate()
      Out("The waiting update was dropped; the next start opens the interface.")
    end
    return EXIT_CLEAN
  end
  local shown = -100
  local state, u = RunUpdate(function(u, state)
    if state == 6 and u.Percent ~= shown then
      shown = u.Percent
      Note("Downloading: %d%% (%s of %s), %s left", u.Percent, u.UpdateBytesTransfered,
        u.UpdateTotalSize, u.LeftDownloadTime)
    end
  end)
  Out("Update: %s.", UPDATE_TEXT[state] or ("state " .. state))
  if u.StatusText ~= "" then Note("%s", u.StatusText) end
  if state < 0 then return EXIT_ERROR end
  if state == 10 then
    Out("Downloaded: %s into %s", u.UpdateBytesTransfered, session.updates)
  end
  if u.LastUpdateID ~= "" then
    Out("Installed: %s of %s (%s)", u.LastUpdateID, u.LastUpdateTime, u.LastUpdateSize)
  end
  if state == 10 and a[1] == "--apply" then
    CloseAll()
    u:ApplyUpdatesNow()
    Out("The update program was started.")
  end
  return EXIT_CLEAN
end

function commands.processes(a)
  local threads, modules = false, false
  for _, o in ipairs(a) do
    if o == "--threads" then threads = true
    elseif o == "--modules" then modules = true
    else Fail("unknown option " .. o) end
  end
  PrintProcesses(Processes(), threads, modules)
  return EXIT_CLEAN
end

function commands.kill(a)
  local p = FindProcess(a[1])
  if a[2] and a[2] ~= "--yes" then Fail("unknown option " .. a[2]) end
  local name = Show(p.Name)
  if a[2] ~= "--yes" and not Confirm(string.format("End %s (%s)?", name, p.HexPID)) then
    Fail(string.format("%s (%s) was left running (not confirmed; --yes confirms)", name, p.HexPID))
  end
  if p:Kill() ~= 1 then Fail("cannot end " .. name) end
  Out("Ended %s (%s)", name, p.HexPID)
  return EXIT_CLEAN
end

function commands.switch(a)
  local p = FindProcess(a[1])
  if p:SwitchTo() ~= 1 then Fail(Show(p.Name) .. " has no window to bring to the front") end
  Out("Switched to %s", Show(p.Name))
  return EXIT_CLEAN
end

function commands.sysinfo()
  SystemInformation()
  return EXIT_CLEAN
end

local function Headless()
  local ui, display = os.getenv("QV_UI"), os.getenv("DISPLAY") or os.getenv("WAYLAND_DISPLAY")
  return ui == "headless" or not display or display == ""
end

-- On a desktop the viewer stays open until the user leaves it (OK hides it, closing ends it).
function commands.regviewer(a, interactive)
  if Headless() and interactive then
    Out("The registry viewer has no window here (no desktop); see qvreg for the registry.")
    return EXIT_CLEAN
  end
  session.util:StartQVRegViewer()
  session.viewer = true
  Out("Registry viewer: %s", session.util.QueryQVRegViewer == 1 and "running" or "not running")
  if interactive and session.util.QueryQVRegViewer == 1 then
    Out("The registry viewer is open in its own window; press OK there or close it to come back.")
    while session.util.QueryQVRegViewer == 1 do Sleep(200) end
  end
  CloseViewer()
  return EXIT_CLEAN
end

-- Where the guard's words go: its log on the device, and the journal when there is no desktop.
local function GuardMessages()
  local log = session.util.SuiteLogPath
  local journal = os.getenv("QV_UI_JOURNAL")
  if journal and journal ~= "" then return Show(log, true) .. ", " .. Show(journal, true) end
  return Show(log, true)
end

function commands.guard(a)
  local running = session.util.GuardRunning == 1
  if a[1] == "start" then
    if running then
      Out("SentryWatch is already running.")
    else
      StartGuard()
      Out("SentryWatch started; its messages: %s", GuardMessages())
    end
  elseif a[1] == "close" then
    if not running then
      Out("SentryWatch is not running.")
    else
      session.util:CloseSentryWatch()
      Out("SentryWatch was asked to close.")
    end
  elseif a[1] == "status" then
    Out(running and "SentryWatch is running; its messages: %s" or "SentryWatch is not running.",
      GuardMessages())
  else
    Fail("guard start|close|status")
  end
  return EXIT_CLEAN
end

--------------------------------------------------------------------------------------------------
-- Menus for a terminal

local tty = {}

function tty.Clear() io.stdout:write("\27[H\27[2J") end
function tty.Ask(prompt)
  io.stdout:write(prompt)
  io.stdout:flush()
  local line = io.stdin:read("l")
  if line == nil then error("end of input", 0) end
  return (line:gsub("^%s+", ""):gsub("%s+$", ""))
end
-- A number from 0 to max; anything else is said to be wrong and asked again. Only 0 (or the end
-- of input) leaves.
function tty.Number(prompt, max)
  while true do
    local text = tty.Ask(prompt)
    local n = text:match("^%d+$") and tonumber(text)
    if n and n <= max then return n end
    Out("Please type a number from 0 to %d.", max)
  end
end
function tty.Choose(title, items, zero)
  Out("")
  Out("== %s ==", title)
  for i, item in ipairs(items) do Out("  %d. %s", i, item) end
  Out("  0. %s", zero or "Back")
  return tty.Number("Choice: ", #items)
end
function tty.Pause() tty.Ask("Press Enter to go on.") end
function tty.Progress(text)
  io.stdout:write("\r\27[K", Shorten(text, 78))
  io.stdout:flush()
end

local menu = {}

function menu.Infected(list)
  while #list > 0 do
    Out("")
    Out("Infected files:")
    for i, e in ipairs(list) do Out("  %d. %s: %s FOUND", i, Show(e.path), Show(e.virus)) end
    local n = tty.Number("File number (0 to go back): ", #list)
    if n == 0 then return end
    local e = list[n]
    local what = tty.Choose(Show(e.path), {"Quarantine", "Delete", "Ignore"})
    local ok, why = true, nil
    if what == 1 then ok, why = pcall(Quarantine, e)
    elseif what == 2 then ok, why = pcall(DeleteFile, e) end
    if not ok then Out("Error: %s", ErrorText(why))
    elseif what >= 1 then
      Out("%s: %s", Show(e.path), ({"Quarantined", "Deleted", "Ignored"})[what])
      table.remove(list, n)
    end
  end
end

function menu.Scan(search)
  local t = Target(tty.Ask("Folder [\\My Documents]: "):gsub("^$", "\\My Documents"))
  local text
  if search then
    text = tty.Ask("Text to search for (letter case is ignored): ")
    if text == "" then return end
  end
  local c = OpenScanner()
  local r = RunScan(c, t, function(s) tty.Progress(ProgressLine(s)) end, text, 0, 1)
  CloseScanner()
  tty.Progress(string.format("%d files, %d folders, %d %s", r.files, r.folders,
    search and #r.list or r.infected, search and "matching" or "infected"))
  Out("")
  if r.notRead > 0 then
    Out("%d files or folders could not be read, so they were not searched for viruses:", r.notRead)
    ReportUnread(r, Show)
  end
  if search then
    for _, e in ipairs(r.list) do Out("  %s: %d matches", Show(e.path), e.matches) end
    tty.Pause()
  elseif #r.list == 0 then
    Out("No virus found.")
    tty.Pause()
  else
    menu.Infected(r.list)
  end
end

function menu.Quarantine()
  while true do
    local records = QuarantineList()
    Out("")
    PrintQuarantine(records)
    if #records == 0 then
      tty.Pause()
      return
    end
    local text = tty.Ask("Quarantine ID (0 to go back): ")
    local id = text:match("^%d+$") and tonumber(text)
    if id == 0 then return end
    local ok, r = pcall(FindRecord, id or text)
    if not ok then
      Out("Error: %s", ErrorText(r))
    else
      local what = tty.Choose(Show(Join(r.location, r.name)), {"Restore", "Delete"})
      if what == 1 then
        local done, result = pcall(RestoreRecord, r)
        Out(done and "Restored %s" or "Error: %s", done and result or ErrorText(result))
      elseif what == 2 then
        session.util:DeleteFileFromQDB(id)
        Out("Deleted %s", Show(Join(r.location, r.name)))
      end
    end
  end
end

function menu.Update()
  local state, u = RunUpdate(function(u, state)
    tty.Progress(string.format("%s %d%% %s", UPDATE_TEXT[state] or state, u.Percent,
      state == 6 and (u.LeftDownloadTime .. " left") or ""))
  end)
  Out("")
  Out("Update: %s.", UPDATE_TEXT[state] or ("state " .. state))
  if u.StatusText ~= "" then Out("%s", u.StatusText) end
  if state == 10 then
    local what = tty.Choose("Apply the update now?", {"Yes, start it", "No, drop it"},
      "Back (it starts instead of the interface at the next start)")
    if what == 1 then
      CloseAll()
      u:ApplyUpdatesNow()
      return true
    elseif what == 2 then
      u:DiscardPendingUpdate()
      Out("The update was dropped.")
    else
      Out("The update waits: the next start of the suite runs it instead of the interface.")
    end
  end
  tty.Pause()
end

-- An update left waiting would start instead of the interface next time: the user decides.
function menu.PendingUpdate()
  local u = CreateObject("QVCommander.QVUpdater")
  if u.UpdatePending ~= 1 then return end
  local what = tty.Choose("A downloaded update waits to start instead of the interface next time",
    {"Keep it for the next start", "Drop it"}, "Keep it")
  if what == 2 then
    u:DiscardPendingUpdate()
    Out("The update was dropped.")
  end
end

function menu.Processes()
  while true do
    local list = Processes()
    Out("")
    for i, p in ipairs(list) do
      Out("  %3d. %s %-24s %d threads %s", i, p.HexPID, Show(p.Name), p.ThreadsCount,
        p.IsWindow == 1 and Show(p.WindowTitle) or "")
    end
    local n = tty.Number("Process number (0 to go back): ", #list)
    if n == 0 then return end
    local p = list[n]
    local what = tty.Choose(Show(p.Name), {"Threads", "Modules", "Kill", "Switch to"})
    if what == 1 or what == 2 then
      PrintProcesses({p}, what == 1, what == 2)
      tty.Pause()
    elseif what == 3 then
      if tty.Ask(string.format("End %s (%s)? [y/N] ", Show(p.Name), p.HexPID)):match("^[yY]") then
        Out(p:Kill() == 1 and "Ended." or "Cannot end it.")
      else
        Out("Left running.")
      end
    elseif what == 4 then
      Out(p:SwitchTo() == 1 and "Switched." or "It has no window.")
    end
  end
end

local MAIN = {"Virus scan", "Search for text", "Quarantine", "Online update", "Processes",
  "System information", "Registry viewer", "Start SentryWatch", "Close SentryWatch"}

function menu.Main()
  local asked, why = pcall(menu.PendingUpdate)
  if not asked and ErrorText(why) == "end of input" then return EXIT_CLEAN end
  if not asked then error(why, 0) end
  while true do
    tty.Clear()
    Out("Quorvantis Mobile Antivirus   (installed in %s)", Show(session.install))
    local asked, choice = pcall(tty.Choose, "Main menu", MAIN, "Quit")
    if not asked and ErrorText(choice) == "end of input" then return EXIT_CLEAN end
    if not asked then error(choice, 0) end
    if choice == 0 then return EXIT_CLEAN end
    local ok, why = pcall(function()
      if choice == 1 then menu.Scan(false)
      elseif choice == 2 then menu.Scan(true)
      elseif choice == 3 then menu.Quarantine()
      elseif choice == 4 then return menu.Update()
      elseif choice == 5 then menu.Processes()
      elseif choice == 6 then SystemInformation() tty.Pause()
      elseif choice == 7 then commands.regviewer({}, true) tty.Pause()
      elseif choice == 8 then commands.guard({"start"}) tty.Pause()
      elseif choice == 9 then commands.guard({"close"}) tty.Pause()
      end
    end)
    CloseAll()
    if not ok then
      local text = ErrorText(why)
      if text == "end of input" then return EXIT_CLEAN end
      Out("")
      Out(text:find("interrupted") and "Interrupted." or ("Error: " .. text))
      local again, answer = pcall(tty.Ask, "Press Enter for the menu, q to quit: ")
      if not again or answer == "q" then return EXIT_CLEAN end
    elseif why == true then
      return EXIT_CLEAN
    end
  end
end

function commands.menu() return menu.Main() end

local function IsTerminal()
  return os.execute("[ -t 0 ] && [ -t 1 ]") == true
end

--------------------------------------------------------------------------------------------------

local function Main(args)
  local a = {}
  for _, v in ipairs(args) do
    local port = v:match("^%-%-port=(%d+)$")
    if port then session.port = tonumber(port) else a[#a + 1] = v end
  end
  -- The service reads four digits of its port; a longer one could not be stopped by name.
  if session.port < 1 or session.port > 9999 then Fail("the port must lie between 1 and 9999") end
  local name = table.remove(a, 1)
  if name == "--help" or name == "-h" or name == "help" then
    Out("%s", USAGE)
    return EXIT_CLEAN
  end
  if name == nil then
    -- Started without a command and without a terminal (by the loader from a desktop, say): the
    -- one job that needs no answers, a scan of the whole device.
    if IsTerminal() then
      name = "menu"
    else
      name, a = "scan", { "\\" }
    end
  end
  local command = commands[name]
  if not command then
    Note("unknown command %s; see --help", name)
    return EXIT_ERROR
  end
  Open()
  return command(a)
end

local ok, result = pcall(Main, arg)
CloseAll()
if not ok then
  local text = ErrorText(result)
  Note("QuorvantisMobile: %s", text:find("interrupted") and "interrupted" or text)
  return EXIT_ERROR
end
return result
