# Hollowmere Launcher 0.1 - Windows Forms on Windows PowerShell 5.1.
# No background process, no in-game companion, no elevation requirement.

# ---------------------------------------------------------------------------
# Launcher core and action guard
# ---------------------------------------------------------------------------

$ErrorActionPreference = 'Stop'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
# Load each assembly only when its types are missing, so a host that already
# provides them (or a stand-in for them) is left as it is.
if (-not ('System.Windows.Forms.Form' -as [type])) { Add-Type -AssemblyName System.Windows.Forms }
if (-not ('System.Drawing.Color' -as [type])) { Add-Type -AssemblyName System.Drawing }
if (-not ('System.Net.Http.HttpClient' -as [type])) { Add-Type -AssemblyName System.Net.Http }
[System.Windows.Forms.Application]::EnableVisualStyles()

# Deployment settings; the build stamps the operator's values into these two lines.
$script:PublicHost = 'hollowmere.example'
$script:LanServer = '192.168.77.10'

# Patch server and game client contracts, then the settings file's place.
$script:HostBase = 'https://' + $script:PublicHost
$script:ManifestUri = $script:HostBase + '/launcher/manifest.json'
$script:FileStoreUri = $script:HostBase + '/launcher/files/'
$script:ClientMarker = [IO.Path]::Combine('bin64', 'vesk.bin')
$script:ClientPort = 2106
$script:ConfigDir = Join-Path $env:APPDATA 'Hollowmere'
$script:SettingsFile = Join-Path $script:ConfigDir 'launcher-settings.json'
$script:LogFile = Join-Path $script:ConfigDir 'launcher.log'

$script:Planned = New-Object 'System.Collections.Generic.List[object]'
$script:Manifest = $null
$script:Busy = $false
$script:Cancel = $false
$script:CurrentVersion = '0.1.0'

$script:Dark = [System.Drawing.Color]::FromArgb(13, 24, 40)
$script:Panel = [System.Drawing.Color]::FromArgb(23, 39, 60)
$script:Gold = [System.Drawing.Color]::FromArgb(230, 187, 109)
$script:Ink = [System.Drawing.Color]::FromArgb(239, 236, 223)
$script:Muted = [System.Drawing.Color]::FromArgb(164, 185, 206)
$script:Accent = [System.Drawing.Color]::FromArgb(39, 66, 96)

# A body read that receives nothing for this many seconds ends the download.
$script:StallSeconds = 60
# Past this size the log moves to launcher.log.1 (replacing an older one).
$script:LogLimit = 1048576

# The launcher log: one line per event, UTC time first. Writing it never
# fails or holds up an action: a log that cannot be written is skipped. The
# file is opened for each line, so a player can read it while the launcher runs.
function Write-Log([string]$text) {
    try {
        $time = [DateTime]::UtcNow.ToString('yyyy-MM-dd HH:mm:ss.fff', [Globalization.CultureInfo]::InvariantCulture)
        $bytes = [Text.Encoding]::UTF8.GetBytes("$time UTC  " + ($text -replace '[\r\n]+', ' ') + "`r`n")
        try {
            $stream = [IO.FileStream]::new($script:LogFile, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
        } catch [IO.DirectoryNotFoundException] {
            [void][IO.Directory]::CreateDirectory($script:ConfigDir)
            $stream = [IO.FileStream]::new($script:LogFile, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
        }
        try {
            if ($stream.Length + $bytes.Length -gt $script:LogLimit) {
                $stream.Dispose()
                $older = $script:LogFile + '.1'
                if ([IO.File]::Exists($older)) { [IO.File]::Delete($older) }
                [IO.File]::Move($script:LogFile, $older)
                $stream = [IO.FileStream]::new($script:LogFile, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
            }
            $stream.Write($bytes, 0, $bytes.Length)
        } finally {
            $stream.Dispose()
        }
    } catch {
    }
}

# A failure for the log: every exception level (type and message), then where
# in the script it was raised.
function Format-Failure([System.Management.Automation.ErrorRecord]$record) {
    # Called while a failure is handled: it must not raise one of its own.
    try {
        $levels = New-Object 'System.Collections.Generic.List[string]'
        for ($e = $record.Exception; $null -ne $e; $e = $e.InnerException) {
            $levels.Add("$($e.GetType().FullName): $($e.Message)")
        }
        $where = $record.InvocationInfo
        $line = if ($null -ne $where -and $where.ScriptLineNumber -gt 0) { "line $($where.ScriptLineNumber): $("$($where.Line)".Trim())" } else { 'line unknown' }
        return ($levels -join ' ---> ') + " [at script $line]"
    } catch {
        return "[the failure could not be described: $($_.Exception.GetType().FullName)]"
    }
}

function Format-Seconds([Diagnostics.Stopwatch]$clock) {
    return $clock.Elapsed.TotalSeconds.ToString('0.000', [Globalization.CultureInfo]::InvariantCulture)
}

# What a helper needs to know about the player's system.
function Get-Platform {
    # FrameworkDescription needs .NET Framework 4.7.1; older ones name only the CLR.
    $runtime = 'System.Runtime.InteropServices.RuntimeInformation' -as [type]
    $dotnet = if ($null -ne $runtime) { $runtime::FrameworkDescription } else { "CLR $([Environment]::Version)" }
    return "PowerShell $($PSVersionTable.PSVersion), $dotnet, $([Environment]::OSVersion.VersionString)"
}

Write-Log "start: launcher $($script:CurrentVersion), $(Get-Platform), host $($script:PublicHost), LAN server $($script:LanServer)"

function Set-Status([string]$message) {
    $lblStatus.Text = $message
    [System.Windows.Forms.Application]::DoEvents()
}

function Show-Failure([string]$message) {
    Set-Status "ERROR: $message"
    $text = "$message`r`n`r`nDetails are in the launcher log: $($script:LogFile)"
    [void][System.Windows.Forms.MessageBox]::Show($text, 'Hollowmere Launcher',
        [System.Windows.Forms.MessageBoxButtons]::OK, [System.Windows.Forms.MessageBoxIcon]::Warning)
}

function Invoke-Safe([scriptblock]$action) {
    if ($script:Busy) { return }
    $script:Busy = $true
    $script:Cancel = $false
    $btnPlay.Enabled = $false
    $btnCheck.Enabled = $false
    $btnUpdate.Enabled = $false
    # BROWSE would drop the plan and manifest under a running action.
    $btnBrowse.Enabled = $false
    $name = $action.ToString().Trim()
    Write-Log "action $name started"
    $clock = [Diagnostics.Stopwatch]::StartNew()
    try {
        & $action
        Write-Log "action $name succeeded in $(Format-Seconds $clock) s"
    } catch {
        Write-Log "action $name failed in $(Format-Seconds $clock) s: $(Format-Failure $_)"
        Show-Failure $_.Exception.Message
    } finally {
        $script:Busy = $false
        $btnPlay.Enabled = $true
        $btnCheck.Enabled = $true
        $btnUpdate.Enabled = ($script:Planned.Count -gt 0)
        $btnBrowse.Enabled = $true
    }
}

# ---------------------------------------------------------------------------
# Settings file
# ---------------------------------------------------------------------------

function Save-Settings {
    if (-not [IO.Directory]::Exists($script:ConfigDir)) {
        [void][IO.Directory]::CreateDirectory($script:ConfigDir)
    }
    # Written by hand: the two PowerShell editions lay out JSON differently,
    # the library is only trusted with escaping the path.
    $trimmed = ([string]$txtPath.Text).Trim()
    $gamePath = ConvertTo-Json -InputObject $trimmed -Compress
    $lanMode = if ($chkLan.Checked) { 'true' } else { 'false' }
    $saved = [DateTime]::UtcNow.ToString('o', [Globalization.CultureInfo]::InvariantCulture)
    $text = "{`r`n" +
        "    `"gamePath`":  $gamePath,`r`n" +
        "    `"lanMode`":  $lanMode,`r`n" +
        "    `"saved`":  `"$saved`"`r`n" +
        "}`r`n"
    $temp = $script:SettingsFile + '.tmp'
    [IO.File]::WriteAllText($temp, $text, (New-Object System.Text.UTF8Encoding $true))
    # Move-Item would put the file inside a folder standing in its place and call that success.
    if ([IO.File]::Exists($script:SettingsFile)) {
        [IO.File]::Replace($temp, $script:SettingsFile, [NullString]::Value)
    } else {
        [IO.File]::Move($temp, $script:SettingsFile)
    }
}

function Restore-Settings {
    if (Test-Path -LiteralPath $script:SettingsFile -PathType Leaf) {
        try {
            # BOM decides the encoding; without one the ANSI code page (Encoding.Default on Windows).
            $text = [IO.File]::ReadAllText($script:SettingsFile, [Text.Encoding]::Default)
            if ([string]::IsNullOrWhiteSpace($text)) { throw 'The settings file is empty.' }
            $data = ConvertFrom-Json -InputObject $text
        } catch {
            Write-Log "settings not loaded: $(Format-Failure $_)"
            Set-Status 'Saved settings could not be loaded; select your game directory.'
            return
        }
        # Only an object counts; PowerShell 7 would unroll a one-element array into one.
        if ($data -is [System.Management.Automation.PSCustomObject] -and $text -match '^\s*\{') {
            $txtPath.Text = [string]$data.gamePath
            $chkLan.Checked = [bool]$data.lanMode
        }
        return
    }
    $here = $PSScriptRoot
    $places = @($here)
    $parent = Split-Path -Path $here -Parent
    if ($parent) { $places += [IO.Path]::Combine($parent, 'Vesk48') }
    foreach ($place in $places) {
        if ([IO.File]::Exists([IO.Path]::Combine($place, $script:ClientMarker))) {
            $txtPath.Text = $place
            return
        }
    }
}

# ---------------------------------------------------------------------------
# Game folder and patch-path safety
# ---------------------------------------------------------------------------

function Root-Path {
    $separator = [IO.Path]::DirectorySeparatorChar
    $text = ([string]$txtPath.Text).Trim().TrimEnd($separator)
    # A bare drive ("D:") means the drive's root, not the current folder on that drive.
    if ($text.Length -eq 2 -and $text[1] -eq [IO.Path]::VolumeSeparatorChar -and $separator -ne [IO.Path]::VolumeSeparatorChar) {
        $text += $separator
    }
    if ($text -eq '' -or -not [IO.Directory]::Exists($text)) {
        throw 'Select an existing VESK game directory first.'
    }
    $root = [IO.Path]::GetFullPath($text)
    if (-not [IO.File]::Exists([IO.Path]::Combine($root, $script:ClientMarker))) {
        throw 'This folder is missing bin64\vesk.bin. Select the root VESK 4.8 folder.'
    }
    return $root
}

# Windows maps these names to devices in any folder, with any extension.
$script:DeviceNamePattern = '^(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|COM[0-9\u00B9\u00B2\u00B3]|LPT[0-9\u00B9\u00B2\u00B3]) *(\..*)?\z'

# The publisher checks every path it publishes by the same rule (check_path in
# publisher/src/path_rules.cpp); tests/patch-paths.json holds both to it.
function Safe-Entry([string]$path, [string]$root) {
    if ([string]::IsNullOrWhiteSpace($path) -or $path.Length -gt 240) {
        throw 'Invalid patch path.'
    }
    $path = $path.Replace('\', '/')
    if ($path.StartsWith('/', [StringComparison]::Ordinal) -or $path.Contains(':') -or
        $path.Contains('//') -or $path -match '[\x00-\x1F"<>|?*]') {
        throw "Unsafe patch path: $path"
    }
    $segments = $path.Split('/')
    foreach ($segment in $segments) {
        if ($segment -eq '' -or $segment -eq '.' -or $segment -eq '..' -or
            $segment.EndsWith('.', [StringComparison]::Ordinal) -or
            $segment.EndsWith(' ', [StringComparison]::Ordinal) -or $segment -match $script:DeviceNamePattern) {
            throw "Unsafe patch path: $path"
        }
    }
    $separator = [IO.Path]::DirectorySeparatorChar
    $top = [IO.Path]::GetFullPath($root).TrimEnd($separator)
    $base = $top + $separator
    $target = [IO.Path]::GetFullPath([IO.Path]::Combine($root, ($segments -join $separator)))
    if (-not $target.StartsWith($base, [StringComparison]::OrdinalIgnoreCase)) {
        throw "Patch escapes game directory: $path"
    }
    # Look at every step's own attributes: a link is never followed, and a
    # dangling one still has attributes (-1 means nothing is there).
    $step = $top
    foreach ($segment in $segments) {
        $step = $step + $separator + $segment
        $attributes = [int][System.IO.FileInfo]::new($step).Attributes
        if ($attributes -ne -1 -and ($attributes -band [int][IO.FileAttributes]::ReparsePoint)) {
            throw "Refusing to follow link/junction: $path"
        }
    }
    return $target
}

# ---------------------------------------------------------------------------
# Update check
# ---------------------------------------------------------------------------

function Read-Manifest {
    $ProgressPreference = 'SilentlyContinue'
    $response = Invoke-WebRequest -Uri $script:ManifestUri -Headers @{ 'Cache-Control' = 'no-cache' } -TimeoutSec 20 -UseBasicParsing
    # Decode by the named charset, ISO-8859-1 when none is named.
    $encoding = [Text.Encoding]::GetEncoding(28591)
    $contentType = $response.Headers['Content-Type'] -join ','
    if ($contentType -match 'charset\s*=\s*"?([^";,\s]+)') {
        $encoding = [Text.Encoding]::GetEncoding($Matches[1])
    }
    $text = $encoding.GetString($response.RawContentStream.ToArray()).TrimStart([char]0xFEFF)
    # A body that is not JSON is no document at all; the format test refuses it.
    try { $document = ConvertFrom-Json -InputObject $text } catch { $document = $null }
    # Only an object counts; PowerShell 7 would unroll a one-element array into one.
    if ($document -isnot [System.Management.Automation.PSCustomObject] -or $text -notmatch '^\s*\{') { $document = New-Object PSObject }
    return $document
}

function Check-Updates {
    $root = Root-Path
    Save-Settings
    Set-Status 'Connecting to Hollowmere patch server...'
    $document = Read-Manifest
    $files = $document.files
    if ([int]$document.schema -ne 1 -or -not $document.version -or
        ($files -is [array] -and $files.Count -gt 10000)) {
        throw 'Patch manifest format is not supported.'
    }
    $script:Manifest = $document
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    if ($null -eq $files) { $files = @($null) } elseif ($files -isnot [array]) { $files = @($files) }
    $seen = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
    $index = 0
    foreach ($element in $files) {
        $index++
        $relative = ''
        if ($element -is [System.Management.Automation.PSCustomObject]) { $relative = [string]$element.path }
        $target = Safe-Entry $relative $root
        $path = $relative.Replace('\', '/')
        if (-not $seen.Add($path)) { throw "Duplicate patch path: $relative" }
        $sha = ([string]$element.sha256).ToLowerInvariant()
        $size = [long]$element.size
        $blob = [string]$element.blob
        # \z, not $: a value with a line end after the digits is no digest.
        if ($sha -cnotmatch '^[a-f0-9]{64}\z' -or $blob -cnotmatch '^[a-f0-9]{64}\.bin\z' -or
            $blob.Substring(0, 64) -cne $sha -or $size -lt 0 -or $size -gt 8589934592) {
            throw "Invalid patch metadata: $relative"
        }
        if (Test-NeedsWork $target $size $sha) {
            $script:Planned.Add([pscustomobject]@{ path = $path; target = $target; size = $size; sha256 = $sha; blob = $blob })
        }
        $progress.Value = [int][Math]::Round([decimal]$index * 1000 / [Math]::Max(1, $files.Count), [MidpointRounding]::ToEven)
        if ($index % 10 -eq 0) { Set-Status "Checking files: $index / $($files.Count)" }
    }
    $lblVersion.Text = "GAME PATCH: $($document.version)    |    FILES TO UPDATE: $($script:Planned.Count)"
    $plannedBytes = [long]0
    foreach ($entry in $script:Planned) { $plannedBytes += $entry.size }
    Write-Log "check: manifest $($document.version), $($files.Count) entries, $($script:Planned.Count) planned, $plannedBytes bytes planned"
    $progress.Value = 0
    if ($script:Planned.Count -eq 0) {
        Set-Status "VESK client is up to date for published patch $($document.version)."
    } else {
        Set-Status "$($script:Planned.Count) file(s) require update or repair. Click APPLY UPDATES."
    }
    $btnUpdate.Enabled = ($script:Planned.Count -gt 0)
}

function Test-NeedsWork([string]$target, [long]$size, [string]$sha) {
    if (-not [IO.File]::Exists($target)) { return $true }
    # A length mismatch decides without reading the file.
    if ([System.IO.FileInfo]::new($target).Length -ne $size) { return $true }
    return (Get-Sha256 $target) -ne $sha
}

# SHA-256 of a file as hexadecimal. Get-FileHash costs more per call than
# hashing a typical game file takes, which a check over thousands of files
# notices. The CryptoServiceProvider is the native one on .NET Framework.
function Get-Sha256([string]$path) {
    $hasher = [System.Security.Cryptography.SHA256CryptoServiceProvider]::new()
    try {
        $stream = [System.IO.FileStream]::new($path, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::Read, 65536)
        try {
            return [BitConverter]::ToString($hasher.ComputeHash($stream)).Replace('-', '')
        } finally {
            $stream.Dispose()
        }
    } finally {
        $hasher.Dispose()
    }
}

# ---------------------------------------------------------------------------
# Verified download
# ---------------------------------------------------------------------------

# Waits for a body read that had no data at hand. The body is quiet: keep the
# window alive, and let a close request that arrives during the wait cancel
# the download.
function Wait-Read([System.Threading.Tasks.Task]$pending) {
    # WaitAny, unlike Wait, does not throw: a failed read raises its own text
    # when the caller takes its result.
    $tasks = [System.Threading.Tasks.Task[]]@($pending)
    if ([System.Threading.Tasks.Task]::WaitAny($tasks, 100) -eq 0) { return }
    $cancelBefore = $script:Cancel
    $clock = [Diagnostics.Stopwatch]::StartNew()
    while ([System.Threading.Tasks.Task]::WaitAny($tasks, 100) -ne 0) {
        [System.Windows.Forms.Application]::DoEvents()
        if ($script:Cancel -and -not $cancelBefore) {
            throw 'Update canceled. You may resume by clicking Check / Repair.'
        }
        if ($clock.Elapsed.TotalSeconds -ge $script:StallSeconds) {
            throw "Download stalled: no data received for $($script:StallSeconds) seconds."
        }
    }
}

function Download-Item([string]$url, [string]$tempFile, [long]$size, [string]$sha) {
    $client = New-Object System.Net.Http.HttpClient
    try {
        $client.Timeout = [TimeSpan]::FromMinutes(60)
        $response = $client.GetAsync($url, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead).GetAwaiter().GetResult()
        try {
            [void]$response.EnsureSuccessStatusCode()
            $body = $response.Content.ReadAsStreamAsync().GetAwaiter().GetResult()
            try {
                $file = New-Object System.IO.FileStream -ArgumentList $tempFile, ([IO.FileMode]::CreateNew), ([IO.FileAccess]::Write), ([IO.FileShare]::None)
                try {
                    $buffer = New-Object byte[] 131072
                    $count = [long]0
                    while ($true) {
                        # A read over TLS returns one record (16 KiB), so this loop runs
                        # 64 times per MiB: a read with data at hand takes no extra call.
                        $pending = $body.ReadAsync($buffer, 0, $buffer.Length)
                        if (-not $pending.IsCompleted) { Wait-Read $pending }
                        $read = $pending.GetAwaiter().GetResult()
                        if ($read -le 0) { break }
                        if ($script:Cancel) { throw 'Update canceled. You may resume by clicking Check / Repair.' }
                        # More than the entry's size can never verify: stop before the disk fills.
                        if ($count + $read -gt $size) {
                            $progress.Maximum = 1000
                            $progress.Value = 1000
                            throw 'Downloaded file size mismatch; nothing installed.'
                        }
                        $file.Write($buffer, 0, $read)
                        $count += $read
                        $progress.Maximum = 1000
                        # [long]1: an int would make Max(int, int) and refuse sizes over 2 GiB.
                        $progress.Value = [int][Math]::Min(1000, [Math]::Round([decimal]$count * 1000 / [Math]::Max([long]1, $size), [MidpointRounding]::ToEven))
                        [System.Windows.Forms.Application]::DoEvents()
                    }
                } finally {
                    $file.Dispose()
                }
            } finally {
                $body.Dispose()
            }
        } finally {
            $response.Dispose()
        }
    } finally {
        $client.Dispose()
    }
    if ([System.IO.FileInfo]::new($tempFile).Length -ne $size) {
        throw 'Downloaded file size mismatch; nothing installed.'
    }
    if ((Get-Sha256 $tempFile) -ne $sha) {
        throw 'Downloaded file SHA-256 does not match manifest; nothing installed.'
    }
}

# ---------------------------------------------------------------------------
# Applying updates with backups
# ---------------------------------------------------------------------------

function New-BatchId([string]$root) {
    $stamp = [DateTime]::UtcNow.ToString('yyyyMMdd-HHmmss')
    # Two runs within one second must not share a backup folder.
    $backups = [IO.Path]::Combine($root, '.hollowmere-backups')
    $batchId = $stamp
    $n = 1
    while ([IO.Directory]::Exists([IO.Path]::Combine($backups, $batchId)) -or [IO.File]::Exists([IO.Path]::Combine($backups, $batchId))) {
        $n++
        $batchId = "$stamp-$n"
    }
    return $batchId
}

function Apply-Updates {
    if ($null -eq $script:Manifest) { throw 'Click CHECK / REPAIR before applying updates.' }
    $root = Root-Path
    $batchId = New-BatchId $root
    $separator = [IO.Path]::DirectorySeparatorChar
    $i = 0
    # A copy: a later change to the plan does not change this run.
    foreach ($entry in $script:Planned.ToArray()) {
        if ($script:Cancel) { throw 'Canceled before next file; completed file updates remain intact.' }
        $i++
        $target = Safe-Entry $entry.path $root
        $segments = $entry.path.Split('/')
        if ($entry.blob -cnotmatch '^[a-f0-9]{64}\.bin\z' -or $entry.blob.Substring(0, 64) -cne $entry.sha256) {
            throw 'Invalid content address in patch manifest.'
        }
        $url = $script:FileStoreUri + $entry.blob
        $folder = [IO.Path]::GetDirectoryName($target)
        if (-not [IO.Directory]::Exists($folder)) { [void][IO.Directory]::CreateDirectory($folder) }
        $temp = [IO.Path]::Combine($folder, '.hm-download-' + [Guid]::NewGuid().ToString('N') + '.tmp')
        Set-Status "Downloading $i / $($script:Planned.Count): $($entry.path)"
        try {
            $clock = [Diagnostics.Stopwatch]::StartNew()
            try {
                Download-Item $url $temp $entry.size $entry.sha256
            } catch {
                Write-Log "download $($entry.path) failed after $(Format-Seconds $clock) s"
                throw
            }
            Write-Log "download $($entry.path): $($entry.size) bytes in $(Format-Seconds $clock) s"
            # A link may have appeared while the download ran.
            $target = Safe-Entry $entry.path $root
            if ([IO.File]::Exists($target)) {
                $backup = [IO.Path]::Combine($root, '.hollowmere-backups', $batchId, ($segments -join $separator))
                $backupFolder = [IO.Path]::GetDirectoryName($backup)
                if (-not [IO.Directory]::Exists($backupFolder)) { [void][IO.Directory]::CreateDirectory($backupFolder) }
                [IO.File]::Replace($temp, $target, $backup, $true)
                Write-Log "backup $($entry.path) to $backup"
            } else {
                [IO.File]::Move($temp, $target)
            }
            Write-Log "install $($entry.path)"
            $progress.Value = 0
        } finally {
            if ([IO.File]::Exists($temp)) { [IO.File]::Delete($temp) }
        }
    }
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    $btnUpdate.Enabled = $false
    Set-Status "Update completed. Client matches patch $($script:Manifest.version). Ready to play."
}

# ---------------------------------------------------------------------------
# Game launch
# ---------------------------------------------------------------------------

function Detach-StdHandles {
    # The script host's standard handles are the bootstrap's pipe and NUL; a
    # client that inherited them would keep the bootstrap waiting for the game.
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) { return }
    if (-not ('Hollowmere.StdHandles' -as [type])) {
        Add-Type -Namespace Hollowmere -Name StdHandles -MemberDefinition @'
[DllImport("kernel32.dll", SetLastError = true)] public static extern IntPtr GetStdHandle(int nStdHandle);
[DllImport("kernel32.dll", SetLastError = true)] public static extern bool SetHandleInformation(IntPtr hObject, int dwMask, int dwFlags);
'@
    }
    foreach ($id in -10, -11, -12) {
        $handle = [Hollowmere.StdHandles]::GetStdHandle($id)
        if ($handle -ne [IntPtr]::Zero -and $handle -ne [IntPtr]::new(-1)) {
            [void][Hollowmere.StdHandles]::SetHandleInformation($handle, 1, 0)
        }
    }
}

function Launch-Game {
    $root = Root-Path
    Save-Settings
    if ($script:Planned.Count -gt 0) { throw 'Updates are pending. Click APPLY UPDATES before playing.' }
    if ($chkLan.Checked) { $server = $script:LanServer } else { $server = ([Uri]$script:HostBase).Host }
    $address = [Net.Dns]::GetHostAddresses($server) |
        Where-Object { $_.AddressFamily -eq [Net.Sockets.AddressFamily]::InterNetwork } |
        Select-Object -First 1
    if ($null -eq $address) { throw 'Cannot resolve Hollowmere server IPv4 address.' }
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = [IO.Path]::Combine($root, $script:ClientMarker)
    $info.Arguments = "-ip:$($address.IPAddressToString) -port:$($script:ClientPort) -loginex -st -webshopevent:2"
    $info.WorkingDirectory = $root
    $info.UseShellExecute = $false
    Detach-StdHandles
    $p = [System.Diagnostics.Process]::Start($info)
    if ($null -eq $p) { throw 'Windows could not start VESK.' }
    Write-Log "launch: $($info.FileName) $($info.Arguments), PID $($p.Id)"
    Set-Status "Game started (PID $($p.Id)). Have fun in Duneholt!"
    $script:Busy = $false
    $window.Close()
}

# ---------------------------------------------------------------------------
# Launcher window
# ---------------------------------------------------------------------------

function Add-Label([string]$text, [int]$x, [int]$y, [int]$w, [int]$h, [single]$size, [System.Drawing.Color]$color, [bool]$bold = $false) {
    $label = New-Object System.Windows.Forms.Label
    $label.Text = $text
    $label.Location = New-Object System.Drawing.Point($x, $y)
    $label.Size = New-Object System.Drawing.Size($w, $h)
    $label.AutoSize = $false
    $style = if ($bold) { [System.Drawing.FontStyle]::Bold } else { [System.Drawing.FontStyle]::Regular }
    $label.Font = New-Object System.Drawing.Font('Segoe UI', $size, $style)
    $label.ForeColor = $color
    $label.BackColor = [System.Drawing.Color]::Transparent
    $window.Controls.Add($label)
    return $label
}

function Add-Button([string]$text, [int]$x, [int]$y, [int]$w, [int]$h, [scriptblock]$action, [bool]$gold = $false) {
    $button = New-Object System.Windows.Forms.Button
    $button.Text = $text
    $button.Location = New-Object System.Drawing.Point($x, $y)
    $button.Size = New-Object System.Drawing.Size($w, $h)
    $button.FlatStyle = [System.Windows.Forms.FlatStyle]::Flat
    $button.FlatAppearance.BorderSize = 1
    if ($gold) {
        $button.BackColor = $script:Gold
        $button.ForeColor = $script:Dark
    } else {
        $button.BackColor = $script:Accent
        $button.ForeColor = $script:Ink
    }
    $button.Font = New-Object System.Drawing.Font('Segoe UI', [single]9, [System.Drawing.FontStyle]::Bold)
    $button.Add_Click($action)
    $window.Controls.Add($button)
    return $button
}

function Choose-Folder {
    $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
    try {
        $dialog.Description = 'Select the root VESK 4.8 game folder'
        if ($dialog.ShowDialog($window) -ne [System.Windows.Forms.DialogResult]::OK) { return }
        $txtPath.Text = $dialog.SelectedPath
    } finally {
        $dialog.Dispose()
    }
    # The box already shows the new folder: drop the old plan even when the save fails.
    $failure = $null
    try { Save-Settings } catch { $failure = $_.Exception.Message; Write-Log "BROWSE: settings not saved: $(Format-Failure $_)" }
    $script:Manifest = $null
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    $lblVersion.Text = 'GAME PATCH: NOT CHECKED'
    $btnUpdate.Enabled = $false
    if ($null -ne $failure) { Show-Failure $failure }
}

function Open-Page([string]$path) {
    try {
        Start-Process ($script:HostBase + $path)
    } catch {
        Write-Log "page $path not opened: $(Format-Failure $_)"
        Show-Failure $_.Exception.Message
    }
}

$window = New-Object System.Windows.Forms.Form
$window.Text = 'HOLLOWMERE 4.8  |  LAUNCHER'
$window.Size = New-Object System.Drawing.Size(890, 570)
$window.MinimumSize = New-Object System.Drawing.Size(760, 530)
$window.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen
$window.BackColor = $script:Dark
$window.ForeColor = $script:Ink
$window.Font = New-Object System.Drawing.Font('Segoe UI', [single]10, [System.Drawing.FontStyle]::Regular)
$window.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedSingle
$window.MaximizeBox = $false

[void](Add-Label '✦' 44 28 65 65 38 $script:Gold)
[void](Add-Label 'HOLLOWMERE' 108 38 560 52 29 $script:Ink $true)
[void](Add-Label 'CLASSIC 4.8  •  GREY HARBOR MARKETPLACE  •  THE WORLD OF DUNEHOLT' 50 100 780 24 9 $script:Gold)

$divider = New-Object System.Windows.Forms.Panel
$divider.Location = New-Object System.Drawing.Point(46, 142)
$divider.Size = New-Object System.Drawing.Size(786, 2)
$divider.BackColor = $script:Gold
$window.Controls.Add($divider)

[void](Add-Label 'GAME INSTALLATION FOLDER' 50 167 740 20 10 $script:Gold $true)

$txtPath = New-Object System.Windows.Forms.TextBox
$txtPath.Name = 'txtPath'
$txtPath.Location = New-Object System.Drawing.Point(50, 194)
# A single-line box sizes itself to its font unless told not to; the layout wants 29.
$txtPath.AutoSize = $false
$txtPath.Size = New-Object System.Drawing.Size(649, 29)
$txtPath.BackColor = $script:Panel
$txtPath.ForeColor = $script:Ink
$txtPath.BorderStyle = [System.Windows.Forms.BorderStyle]::FixedSingle
$window.Controls.Add($txtPath)

$btnBrowse = Add-Button 'BROWSE' 711 192 117 33 { Choose-Folder }
$btnBrowse.Name = 'btnBrowse'

$chkLan = New-Object System.Windows.Forms.CheckBox
$chkLan.Name = 'chkLan'
$chkLan.Text = "Use LAN server ($($script:LanServer)) instead of public hostname"
$chkLan.Location = New-Object System.Drawing.Point(50, 245)
$chkLan.Size = New-Object System.Drawing.Size(760, 28)
$chkLan.ForeColor = $script:Muted
$chkLan.Checked = $false
$window.Controls.Add($chkLan)

$lblVersion = Add-Label 'GAME PATCH: NOT CHECKED' 50 294 770 27 12 $script:Gold $true
$lblVersion.Name = 'lblVersion'
$lblStatus = Add-Label 'Choose your game directory and click CHECK / REPAIR.' 50 334 760 39 10 $script:Muted
$lblStatus.Name = 'lblStatus'

$progress = New-Object System.Windows.Forms.ProgressBar
$progress.Name = 'progress'
$progress.Location = New-Object System.Drawing.Point(50, 386)
$progress.Size = New-Object System.Drawing.Size(778, 12)
$progress.Minimum = 0
$progress.Maximum = 1000
$progress.Value = 0
$window.Controls.Add($progress)

$btnCheck = Add-Button 'CHECK / REPAIR' 50 423 180 46 { Invoke-Safe { Check-Updates } }
$btnCheck.Name = 'btnCheck'
$btnUpdate = Add-Button 'APPLY UPDATES' 244 423 180 46 { Invoke-Safe { Apply-Updates } }
$btnUpdate.Name = 'btnUpdate'
$btnUpdate.Enabled = $false
$btnPlay = Add-Button 'PLAY VESK  ▶' 605 423 222 46 { Invoke-Safe { Launch-Game } } $true
$btnPlay.Name = 'btnPlay'
$btnNews = Add-Button 'NEWS' 50 482 100 29 { Open-Page '/news' }
$btnNews.Name = 'btnNews'
$btnPatch = Add-Button 'PATCH NOTES' 160 482 140 29 { Open-Page '/patch-notes' }
$btnPatch.Name = 'btnPatch'
$btnShop = Add-Button 'MARKETPLACE' 309 482 155 29 { Open-Page '/shop' }
$btnShop.Name = 'btnShop'
[void](Add-Label "Launcher $($script:CurrentVersion)  •  Files verified with SHA-256  •  Launcher closes when game starts" 475 485 370 23 8 $script:Muted)

# Tab order follows creation order, so the path box takes the focus first.
$tabIndex = 0
foreach ($control in $window.Controls) { $control.TabIndex = $tabIndex; $tabIndex++ }

Restore-Settings

$window.Add_FormClosing({
    param($sender, $e)
    if ($script:Busy) {
        $script:Cancel = $true
        $e.Cancel = $true
        Set-Status 'Cancel requested; finishing the current safe operation...'
    }
})

[void]$window.ShowDialog()
$window.Dispose()
