# Hollowmere Launcher 0.1 - Windows Forms on Windows PowerShell 5.1.
# No background process, no in-game companion, no elevation requirement.
#
# Sections, in this order: launcher core and action guard (deployment
# settings, limits, log, waits, the guard); settings file; game folder and
# patch-path safety; HTTP (client, requests, redirects, bodies); update check
# (with signed releases: signature, serial, expiry);
# hashing; verified download; download progress (the run's counters and
# status line); applying updates with backups; game launch; launcher window
# (built last, then shown).
#
# Script-wide state (every other $script: value is set once and never changed):
#   Planned, Manifest, PlanRoot  the plan, the manifest it came from, the
#                                folder it was checked for
#   Busy, Cancel                 the action guard and a close request
#   LogStream                    the log kept open through an APPLY run
#   ProxyKnown                   a response has arrived through the proxy
#   Choosing                     BROWSE is writing the path box
#   Scale                        the display's scaling, read before the window
#   $window and its controls     the window ($txtPath, $lblStatus, $lblVersion,
#                                $progress, the buttons), written by the actions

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

# Deployment settings; the build stamps the operator's values into these lines.
$script:PublicHost = 'hollowmere.example'
$script:LanServer = '192.168.77.10'
# The public keys that sign the manifest (base64 DER SubjectPublicKeyInfo,
# primary and recovery). With none, updates are not signed; with any, CHECK
# accepts only a manifest that one of them signed.
$script:ManifestKeys = @()
# Extra hosts (name[:port]) that serve the same file store over https, asked
# in this order once the public host cannot serve a file. The manifest always
# comes from the public host: it names every file by its digest, so a mirror
# carries bytes it cannot change unseen.
$script:Mirrors = @()

# Patch server and game client contracts, then the settings file's place.
$script:HostBase = 'https://' + $script:PublicHost
$script:ManifestUri = $script:HostBase + '/launcher/manifest.json'
$script:FileStoreUri = $script:HostBase + '/launcher/files/'
$script:ClientMarker = [IO.Path]::Combine('bin64', 'vesk.bin')
$script:ClientPort = 2106
$script:ConfigDir = Join-Path $env:APPDATA 'Hollowmere'
$script:SettingsFile = Join-Path $script:ConfigDir 'launcher-settings.json'
# The highest manifest serial accepted from each host: a signed manifest with a
# lower one is an old release served again.
$script:SerialFile = Join-Path $script:ConfigDir 'manifest-serials.json'
$script:LogFile = Join-Path $script:ConfigDir 'launcher.log'
$script:LogStream = $null

$script:Planned = New-Object 'System.Collections.Generic.List[object]'
$script:Manifest = $null
# The hasher that verifies downloads up to InlineHashBytes, lent from file to file.
$script:VerifyHasher = $null
# The game folder the plan and the manifest were checked for.
$script:PlanRoot = $null
$script:Busy = $false
$script:Cancel = $false
$script:CurrentVersion = '0.1.0'
# Set once a response has arrived: the system proxy is known from then on.
$script:ProxyKnown = $false

$script:Dark = [System.Drawing.Color]::FromArgb(13, 24, 40)
$script:Panel = [System.Drawing.Color]::FromArgb(23, 39, 60)
$script:Gold = [System.Drawing.Color]::FromArgb(230, 187, 109)
$script:Ink = [System.Drawing.Color]::FromArgb(239, 236, 223)
$script:Muted = [System.Drawing.Color]::FromArgb(164, 185, 206)
$script:Accent = [System.Drawing.Color]::FromArgb(39, 66, 96)

# What a manifest may hold; the publisher publishes nothing beyond them (the same
# numbers in publisher/src/limits.hpp, a test holds them equal): a path's length
# in UTF-16 units, the entries of one manifest, and one file's size in bytes.
$script:MaxPathLength = 240
$script:MaxEntries = 10000
$script:MaxFileBytes = 8589934592
# The game folder's own names, which no manifest path can reach: the backup
# tree, and the temporary download files beside their targets.
$script:BackupFolderName = '.hollowmere-backups'
$script:DownloadTempPrefix = '.hm-download-'

# Every network wait has a limit, and the window is pumped while it lasts.
# A blob request without response headers (connecting and the TLS handshake
# included), or a body read without data, for this many seconds ends the download.
$script:StallSeconds = 60
# The manifest request: the wait for its headers, and each wait for body data.
$script:ManifestSeconds = 20
# A manifest of 10,000 entries with the longest paths, every character escaped,
# is about 17 MB; the publisher refuses to write one over this size.
$script:ManifestMaxBytes = 33554432
# Windows finds the system proxy (by auto-detection or a PAC file, when so set)
# as the first request of a process goes out, before it is sent; that request's
# wait for headers gets this much longer. Later requests and every wait for
# body data keep their limits.
$script:ProxyDetectSeconds = 15
# manifest.json.sig: 384 bytes for the RSA-3072 keys; a larger answer is no
# signature and is refused before its body is read.
$script:SignatureMaxBytes = 4096
# A manifest serial travels as a JSON number; above 2^53 - 1 readers using
# doubles round it, so no publisher writes one.
$script:MaxSerial = 9007199254740991
# Redirects followed for one request (only ever to another https address).
$script:MaxRedirects = 10
# A wait lets the window react at least this often.
$script:PumpMilliseconds = 100
# Downloads in flight in one APPLY run. At least MinInFlight: enough to hide
# a short round trip behind the files being received. More while the bytes
# asked for and not yet received are fewer than the line carries in one
# round trip (the quickest wait for response headers in the run), at
# LineBytesPerSecond or the run's own rate if higher: small files on a far
# line need many requests out to keep it busy (at 30 ms and 100 Mbit/s about
# 16 of 23 KiB), large files few. Never more than MaxInFlight: at most one
# connection each, as many as a browser opens to three hosts, below the
# limits servers put on one client; the script raises .NET Framework's own
# limit (2 a host) to it before the first request.
$script:MinInFlight = 4
$script:MaxInFlight = 16
# The line APPLY is built to fill: 100 Mbit/s, a player's fast line.
$script:LineBytesPerSecond = 12500000
# Files hashed at once while checking, on the thread pool: one more than the
# processors, as the window thread mostly waits.
$script:HashesAtOnce = [Math]::Max(2, [Math]::Min(4, [Environment]::ProcessorCount + 1))
# A downloaded file up to this size is verified on the window thread (a few
# milliseconds): a trip through the thread pool costs more than hashing it.
$script:InlineHashBytes = 1048576
# In an APPLY run, a body of at most this many bytes whose response announces
# its length goes into its file in one copy on the thread pool, and the window
# thread takes it up once instead of once per 16 KiB record (see the note at
# Receive-Copy for the figures); the blocks of a file this small would not
# move the bar of a run that needs a body read record by record.
$script:CopyBodyBytes = 262144
# While a copy waits for data, its file's length is looked at this often at
# most, and the stall time counts from the last look that saw it grow.
$script:CopyLookSeconds = 1
# Manifest elements checked in one call (a PowerShell call costs more than
# checking an element).
$script:CheckSlice = 64

$script:UpdateCanceled = 'Update canceled. You may resume by clicking Check / Repair.'
$script:CheckCanceled = 'Check canceled; nothing was changed. Click CHECK / REPAIR to check again.'
$script:ProxySignIn = 'The proxy server of this network asked for a sign-in (HTTP 407) and did not accept your Windows sign-in. Ask whoever runs the network to let Hollowmere Launcher through, or use another network.'

# Past this size the log moves to launcher.log.1 (replacing an older one).
$script:LogLimit = 1048576
# APPLY starts only when the game folder's volume has this much free space
# beyond the bytes it is about to download (the system and the game need room too).
$script:FreeSpaceMargin = 100MB
# Backup batches kept after a successful APPLY, its own among them.
$script:BackupsKept = 3
# While APPLY downloads, the status line changes at most this often: bytes and
# speed for the player, and nearly no cost for fast blocks or small files.
$script:StatusMilliseconds = 250
# The speed shown counts what arrived over about this many recent seconds.
$script:SpeedSeconds = 3
# The time left is shown once the run has received data for this long: the
# first seconds of a run say little about its speed.
$script:SteadySeconds = 5

# The launcher log: one line per event, UTC time first. Writing it never
# fails or holds up an action: a log that cannot be written is skipped. The
# file is opened for each line, or kept open through an APPLY run (Open-Log),
# where a line per file would otherwise cost an open and a close; either way
# each line is written at once and the file stays readable for the player.
function Write-Log([string]$text) {
    try {
        $time = [DateTime]::UtcNow.ToString('yyyy-MM-dd HH:mm:ss.fff', [Globalization.CultureInfo]::InvariantCulture)
        $bytes = [Text.Encoding]::UTF8.GetBytes("$time UTC  " + ($text -replace '[\r\n]+', ' ') + "`r`n")
        $stream = $script:LogStream
        $kept = $null -ne $stream
        if (-not $kept) { $stream = Open-LogStream }
        try {
            if ($stream.Length + $bytes.Length -gt $script:LogLimit) {
                $stream.Dispose()
                $script:LogStream = $null
                $older = $script:LogFile + '.1'
                if ([IO.File]::Exists($older)) { [IO.File]::Delete($older) }
                [IO.File]::Move($script:LogFile, $older)
                $stream = Open-LogStream
                if ($kept) { $script:LogStream = $stream }
            }
            $stream.Write($bytes, 0, $bytes.Length)
            $stream.Flush()
        } finally {
            if (-not $kept) { $stream.Dispose() }
        }
    } catch {
    }
}

function Open-LogStream {
    try {
        return [IO.FileStream]::new($script:LogFile, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
    } catch [IO.DirectoryNotFoundException] {
        [void][IO.Directory]::CreateDirectory($script:ConfigDir)
        return [IO.FileStream]::new($script:LogFile, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
    }
}

# Keeps the log open until Close-Log; a log that cannot be opened is opened
# for each line as usual.
function Open-Log {
    try { $script:LogStream = Open-LogStream } catch { $script:LogStream = $null }
}

function Close-Log {
    if ($null -ne $script:LogStream) { $script:LogStream.Dispose() }
    $script:LogStream = $null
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

$signing = if ($script:ManifestKeys.Count -gt 0) { "updates signed, $($script:ManifestKeys.Count) key(s) pinned" } else { 'updates are not signed' }
$mirrorsNamed = if ($script:Mirrors.Count -gt 0) { ", mirrors $($script:Mirrors -join ', ')" } else { '' }
Write-Log "start: launcher $($script:CurrentVersion), $(Get-Platform), host $($script:PublicHost)$mirrorsNamed, LAN server $($script:LanServer), $signing"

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

# The launcher's own messages as they are; a failure of the system with its
# distinct inner causes after it, innermost last, and without the wrappers that
# only say a .NET call or a task failed.
function Get-FailureText([Exception]$exception) {
    while (($exception -is [System.Management.Automation.MethodInvocationException] -or
            $exception -is [AggregateException]) -and $null -ne $exception.InnerException) {
        $exception = $exception.InnerException
    }
    $text = $exception.Message
    for ($inner = $exception.InnerException; $null -ne $inner; $inner = $inner.InnerException) {
        if ($inner -isnot [AggregateException] -and -not $text.Contains($inner.Message)) {
            $text += ' -> ' + $inner.Message
        }
    }
    return $text
}

# The progress scale: done of total in per mille, the exact quotient rounded
# half to even, never over 1000 ([long]1: Max(int, int) would refuse sizes over 2 GiB).
function Set-Progress([long]$done, [long]$total) {
    $progress.Value = [int][Math]::Min(1000, [Math]::Round([decimal]$done * 1000 / [Math]::Max([long]1, $total), [MidpointRounding]::ToEven))
}

# Waits for a task with the window alive. Ends with $limitText after $limit
# seconds, and with $cancelText when a close request is pending, whichever
# pump handled it and even when the task is already done, so that where a
# close request stops a run does not depend on timing; without $cancelText a
# close request waits.
function Wait-Task([System.Threading.Tasks.Task]$task, [double]$limit, [string]$limitText, [string]$cancelText) {
    if ($cancelText -and $script:Cancel) { throw $cancelText }
    if ($task.IsCompleted) { return }
    $tasks = [System.Threading.Tasks.Task[]]@($task)
    $clock = [Diagnostics.Stopwatch]::StartNew()
    while ($true) {
        # WaitAny, unlike Wait, does not throw: a failed task raises its own
        # text when the caller takes its result.
        if ([System.Threading.Tasks.Task]::WaitAny($tasks, $script:PumpMilliseconds) -eq 0) { return }
        [System.Windows.Forms.Application]::DoEvents()
        if ($cancelText -and $script:Cancel) { throw $cancelText }
        if ($clock.Elapsed.TotalSeconds -ge $limit) { throw $limitText }
    }
}

# Only a JSON object counts; PowerShell 7 would unroll a one-element array
# into one. Other JSON gives $null; text that is no JSON raises.
function ConvertFrom-JsonObject([string]$text) {
    $data = ConvertFrom-Json -InputObject $text
    if ($data -is [System.Management.Automation.PSCustomObject] -and $text -match '^\s*\{') { return $data }
    return $null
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
        Show-Failure (Get-FailureText $_.Exception)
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
    Write-FileSwapped $script:SettingsFile $text
}

# Writes $text (UTF-8 with BOM) to $path + '.tmp', replacing an earlier one,
# then swaps it in for $path in one step.
function Write-FileSwapped([string]$path, [string]$text) {
    $temp = $path + '.tmp'
    [IO.File]::WriteAllText($temp, $text, (New-Object System.Text.UTF8Encoding $true))
    # Move-Item would put the file inside a folder standing in its place and call that success.
    if ([IO.File]::Exists($path)) {
        [IO.File]::Replace($temp, $path, [NullString]::Value)
    } else {
        [IO.File]::Move($temp, $path)
    }
}

function Restore-Settings {
    if (Test-Path -LiteralPath $script:SettingsFile -PathType Leaf) {
        try {
            # BOM decides the encoding; without one the ANSI code page (Encoding.Default on Windows).
            $text = [IO.File]::ReadAllText($script:SettingsFile, [Text.Encoding]::Default)
            if ([string]::IsNullOrWhiteSpace($text)) { throw 'The settings file is empty.' }
            $data = ConvertFrom-JsonObject $text
        } catch {
            Write-Log "settings not loaded: $(Format-Failure $_)"
            Set-Status 'Saved settings could not be loaded; select your game directory.'
            return
        }
        if ($null -ne $data) {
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

# Windows maps these names to devices in any folder, with any extension; in
# any culture, "conin$" is one (a Turkish one pairs "i" with another capital).
$script:DeviceName = [regex]::new('^(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|COM[0-9\u00B9\u00B2\u00B3]|LPT[0-9\u00B9\u00B2\u00B3]) *(\..*)?\z',
    [Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant')

# The publisher checks every path it publishes by the same rule (check_path in
# publisher/src/path_rules.cpp); tests/patch-paths.json holds both to it.
function Safe-Entry([string]$path, [string]$root, $folders = $null) {
    if ([string]::IsNullOrWhiteSpace($path) -or $path.Length -gt $script:MaxPathLength) {
        throw 'Invalid patch path.'
    }
    $path = $path.Replace('\', '/')
    if ($path.StartsWith('/', [StringComparison]::Ordinal) -or $path.Contains(':') -or
        $path.Contains('//') -or $path -match '[\x00-\x1F"<>|?*]') {
        throw "Unsafe patch path: $path"
    }
    $segments = $path.Split('/')
    foreach ($segment in $segments) {
        # Ordinal: a culture takes "." and an ignorable character such as a
        # soft hyphen for "." (and DEL alone for nothing).
        if ($segment.Length -eq 0 -or [string]::Equals($segment, '.') -or [string]::Equals($segment, '..') -or
            $segment.EndsWith('.', [StringComparison]::Ordinal) -or
            $segment.EndsWith(' ', [StringComparison]::Ordinal) -or $script:DeviceName.IsMatch($segment)) {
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
    # Where nothing is created in between (a check, the start of an APPLY, the
    # clean-up after it), a folder found free of links ($folders) need not be
    # walked again: only the file itself is looked at, by the test of
    # Assert-NoLink (inline: a check may do this 10,000 times). A folder
    # counts as found free only once its walk has passed.
    $folder = $null
    if ($null -ne $folders) {
        $folder = [IO.Path]::GetDirectoryName($target)
        if ($folders.Contains($folder)) {
            $attributes = [int][System.IO.FileInfo]::new($target).Attributes
            if ($attributes -ne -1 -and ($attributes -band [int][IO.FileAttributes]::ReparsePoint)) {
                throw "Refusing to follow link/junction: $path"
            }
            return $target
        }
    }
    Assert-NoLink $top $segments $path
    if ($null -ne $folder) { [void]$folders.Add($folder) }
    return $target
}

# Looks at the own attributes of every step below $top: a link is never
# followed, and a dangling one still has attributes (-1 means nothing is there).
function Assert-NoLink([string]$top, [string[]]$segments, [string]$path) {
    $step = $top
    foreach ($segment in $segments) {
        $step = $step + [IO.Path]::DirectorySeparatorChar + $segment
        $attributes = [int][System.IO.FileInfo]::new($step).Attributes
        if ($attributes -ne -1 -and ($attributes -band [int][IO.FileAttributes]::ReparsePoint)) {
            throw "Refusing to follow link/junction: $path"
        }
    }
}

# ---------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------

# Redirects are followed by Send-Request, which refuses any that leave https;
# the launcher's own limits bound every wait, so the client sets none.
function New-HttpClient {
    $handler = New-Object System.Net.Http.HttpClientHandler
    $handler.AllowAutoRedirect = $false
    # The system proxy (Windows' settings, auto-detected or from a PAC file)
    # with the player's Windows sign-in, which a proxy that asks for one (NTLM
    # or Kerberos) accepts; without it such a proxy answers 407.
    $proxy = [Net.WebRequest]::DefaultWebProxy
    if ($null -ne $proxy) {
        $proxy.Credentials = [Net.CredentialCache]::DefaultNetworkCredentials
        $handler.Proxy = $proxy
    }
    # .NET Framework allows two connections to a host unless told otherwise.
    if ([Net.ServicePointManager]::DefaultConnectionLimit -lt $script:MaxInFlight) {
        [Net.ServicePointManager]::DefaultConnectionLimit = $script:MaxInFlight
    }
    $client = New-Object System.Net.Http.HttpClient -ArgumentList $handler
    $client.Timeout = [System.Threading.Timeout]::InfiniteTimeSpan
    # Operators tell launchers, and their versions, apart in the access log by it.
    [void]$client.DefaultRequestHeaders.UserAgent.TryParseAdd("HollowmereLauncher/$($script:CurrentVersion) PowerShell/$($PSVersionTable.PSVersion)")
    return $client
}

$script:RedirectStatus = @(301, 302, 303, 307, 308)

# Sends GET $uri and waits, pumping, for the response headers, following
# redirects to https addresses. Returns the response (the caller disposes it);
# a status that is no success raises the platform's text, a proxy's 407 the
# launcher's own. $limit covers each request from connecting to its headers
# (ProxyDetectSeconds more until the proxy is known; {0} in $limitText is the
# wait); cancelling $source abandons it.
function Send-Request($client, [string]$uri, [hashtable]$headers, [System.Threading.CancellationTokenSource]$source,
        [double]$limit, [string]$limitText, [string]$cancelText, [switch]$AnyStatus) {
    for ($hop = 0; ; $hop++) {
        $request = New-Object System.Net.Http.HttpRequestMessage -ArgumentList ([System.Net.Http.HttpMethod]::Get), $uri
        try {
            foreach ($name in $headers.Keys) { [void]$request.Headers.TryAddWithoutValidation($name, $headers[$name]) }
            $wait = $limit
            if (-not $script:ProxyKnown) { $wait += $script:ProxyDetectSeconds }
            $pending = $client.SendAsync($request, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead, $source.Token)
            try {
                Wait-Task $pending $wait ([string]::Format($limitText, $wait)) $cancelText
            } catch {
                $source.Cancel()
                throw
            }
            try {
                $response = $pending.GetAwaiter().GetResult()
            } catch {
                if (Test-ProxySignIn $_.Exception) { throw $script:ProxySignIn }
                throw
            }
            $script:ProxyKnown = $true
        } finally {
            $request.Dispose()
        }
        try {
            if ([int]$response.StatusCode -eq 407) { throw $script:ProxySignIn }
            $next = Get-RedirectTarget $response $uri $hop
            if ($null -eq $next) {
                if (-not $AnyStatus) { [void]$response.EnsureSuccessStatusCode() }
                return $response
            }
        } catch {
            $response.Dispose()
            throw
        }
        $response.Dispose()
        $uri = $next
    }
}

# A proxy's 407 to the tunnel for an https request: .NET Framework gives it as
# the response, or as a WebException with it; .NET Core names the status in
# the failure's text.
function Test-ProxySignIn([Exception]$exception) {
    for ($e = $exception; $null -ne $e; $e = $e.InnerException) {
        if ($e -is [Net.WebException] -and $e.Response -is [Net.HttpWebResponse] -and [int]$e.Response.StatusCode -eq 407) { return $true }
        if ($e -is [System.Net.Http.HttpRequestException] -and $e.Message -match '\b407\b') { return $true }
    }
    return $false
}

# The address a redirect leads to, or $null when the response is none; only
# ever to https, and at most MaxRedirects times for one request.
function Get-RedirectTarget($response, [string]$uri, [int]$hops) {
    $location = $response.Headers.Location
    if ($script:RedirectStatus -notcontains [int]$response.StatusCode -or $null -eq $location) { return $null }
    $next = New-Object Uri -ArgumentList ([Uri]$uri), $location
    if ($next.Scheme -ne 'https') { throw "Refusing a redirect from HTTPS to $($next.AbsoluteUri)" }
    if ($hops -ge $script:MaxRedirects) { throw "Too many redirects: more than $($script:MaxRedirects) for $uri" }
    return $next.AbsoluteUri
}

# The body of a response, read with every wait bounded; a body (or a
# Content-Length) over $maxBytes raises $tooLarge before more is read.
function Read-Body($response, [System.Threading.CancellationTokenSource]$source, [long]$maxBytes, [string]$tooLarge,
        [string]$stallText, [string]$cancelText) {
    if ($response.Content.Headers.ContentLength -gt $maxBytes) { throw $tooLarge }
    $body = $response.Content.ReadAsStreamAsync().GetAwaiter().GetResult()
    $memory = New-Object IO.MemoryStream
    try {
        $buffer = New-Object byte[] 65536
        while ($true) {
            $pending = $body.ReadAsync($buffer, 0, $buffer.Length, $source.Token)
            Wait-Task $pending $script:ManifestSeconds $stallText $cancelText
            $read = $pending.GetAwaiter().GetResult()
            if ($read -le 0) { break }
            # Stop at the limit: an endless body must not fill the memory.
            if ($memory.Length + $read -gt $maxBytes) { throw $tooLarge }
            $memory.Write($buffer, 0, $read)
            [System.Windows.Forms.Application]::DoEvents()
        }
        return , $memory.ToArray()
    } finally {
        $memory.Dispose()
        $body.Dispose()
    }
}

# ---------------------------------------------------------------------------
# Update check
# ---------------------------------------------------------------------------

# The manifest's bytes and the charset its content type names ('' for none).
function Read-ManifestBytes($client, [System.Threading.CancellationTokenSource]$source, [string]$cancelText) {
    $response = Send-Request $client $script:ManifestUri @{ 'Cache-Control' = 'no-cache' } $source $script:ManifestSeconds `
        'The patch server did not answer within {0} seconds.' $cancelText
    try {
        $contentType = ''
        $values = $null
        if ($response.Content.Headers.TryGetValues('Content-Type', [ref]$values)) { $contentType = $values -join ',' }
        $bytes = Read-Body $response $source $script:ManifestMaxBytes "Patch manifest is larger than $($script:ManifestMaxBytes) bytes." `
            "Patch manifest download stalled: no data received for $($script:ManifestSeconds) seconds." $cancelText
        return @{ Bytes = $bytes; ContentType = $contentType }
    } finally {
        $response.Dispose()
    }
}

function Read-Manifest([string]$cancelText) {
    $client = New-HttpClient
    $source = New-Object System.Threading.CancellationTokenSource
    try {
        if ($script:ManifestKeys.Count -gt 0) {
            $answer = Read-SignedManifest $client $source $cancelText
        } else {
            $answer = Read-ManifestBytes $client $source $cancelText
        }
    } finally {
        $source.Cancel()
        $source.Dispose()
        $client.Dispose()
    }
    # Decode by the named charset, ISO-8859-1 when none is named.
    $encoding = [Text.Encoding]::GetEncoding(28591)
    if ($answer.ContentType -match 'charset\s*=\s*"?([^";,\s]+)') {
        $encoding = [Text.Encoding]::GetEncoding($Matches[1])
    }
    $text = $encoding.GetString($answer.Bytes).TrimStart([char]0xFEFF)
    # A body that is not JSON is no document at all; the format test refuses it.
    try { $document = ConvertFrom-JsonObject $text } catch { $document = $null }
    if ($null -eq $document) { $document = New-Object PSObject }
    return $document
}

# ---------------------------------------------------------------------------
# Signed releases: with pinned keys, a manifest counts only when one of them
# signed its exact bytes, its serial is not below one already accepted from
# this host, and its expiry time (when it has one) is still ahead.
# ---------------------------------------------------------------------------

# A refused manifest leaves nothing to apply.
function Deny-Manifest([string]$message) {
    $script:Manifest = $null
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    throw $message
}

# The manifest and its signature, checked against the pinned keys before the
# manifest is parsed. They are two requests, so a publication between them
# pairs one manifest with another's signature: a mismatch asks once more for both.
function Read-SignedManifest($client, [System.Threading.CancellationTokenSource]$source, [string]$cancelText) {
    for ($attempt = 1; ; $attempt++) {
        $answer = Read-ManifestBytes $client $source $cancelText
        $signature = Read-Signature $client $source $cancelText
        if (Test-ManifestSignature $answer.Bytes $signature) { return $answer }
        if ($attempt -ge 2) {
            Deny-Manifest 'Patch manifest signature does not match this launcher''s keys; the update was refused and nothing was changed.'
        }
        Write-Log 'check: the manifest signature does not verify; fetching the manifest and its signature once more'
    }
}

# manifest.json.sig: a missing one is a refusal of its own, never an unsigned update.
function Read-Signature($client, [System.Threading.CancellationTokenSource]$source, [string]$cancelText) {
    $response = Send-Request $client ($script:ManifestUri + '.sig') @{ 'Cache-Control' = 'no-cache' } $source $script:ManifestSeconds `
        'The patch server did not answer within {0} seconds.' $cancelText -AnyStatus
    try {
        $status = [int]$response.StatusCode
        if ($status -eq 404 -or $status -eq 410) {
            Deny-Manifest 'Patch manifest is not signed; this launcher installs only signed updates. The update was refused and nothing was changed.'
        }
        [void]$response.EnsureSuccessStatusCode()
        return , (Read-Body $response $source $script:SignatureMaxBytes "Patch manifest signature is larger than $($script:SignatureMaxBytes) bytes." `
            "Patch manifest signature download stalled: no data received for $($script:ManifestSeconds) seconds." $cancelText)
    } finally {
        $response.Dispose()
    }
}

# Whether one of the pinned keys verifies $signature (RSASSA-PKCS1-v1_5,
# SHA-256) over $bytes.
function Test-ManifestSignature([byte[]]$bytes, [byte[]]$signature) {
    foreach ($key in $script:ManifestKeys) {
        $rsa = New-Rsa (ConvertFrom-PublicKeyDer ([Convert]::FromBase64String($key)))
        try {
            if ($rsa.VerifyData($bytes, $signature, [Security.Cryptography.HashAlgorithmName]::SHA256,
                    [Security.Cryptography.RSASignaturePadding]::Pkcs1)) { return $true }
        } finally {
            $rsa.Dispose()
        }
    }
    return $false
}

# The public key $parameters as an RSA to verify with. RSACng is the in-box
# RSA of .NET Framework 4.6 and later, named because [RSA]::Create() there
# gives the older CryptoAPI provider. The key goes to CNG as its own public
# key blob: RSACng.ImportParameters also asks CNG for the new key's export
# policy, which Wine's CNG does not know (0x80090027), so under Wine the
# launcher could not verify at all. Where CNG does not exist, the platform's
# own RSA.
function New-Rsa([System.Security.Cryptography.RSAParameters]$parameters) {
    try {
        $key = [System.Security.Cryptography.CngKey]::Import((ConvertTo-RsaPublicBlob $parameters),
            [System.Security.Cryptography.CngKeyBlobFormat]::GenericPublicBlob)
    } catch {
        $missing = $_.Exception -is [PlatformNotSupportedException] -or $_.Exception.InnerException -is [PlatformNotSupportedException]
        if (-not $missing) { throw }
        $rsa = [System.Security.Cryptography.RSA]::Create()
        $rsa.ImportParameters($parameters)
        return $rsa
    }
    try {
        # RSACng holds a key of its own (a duplicate handle).
        return New-Object System.Security.Cryptography.RSACng -ArgumentList $key
    } finally {
        $key.Dispose()
    }
}

# BCRYPT_RSAKEY_BLOB of a public key: magic "RSA1", the modulus' length in
# bits, the exponent's and the modulus' lengths in bytes, two zero prime
# lengths, then exponent and modulus, big-endian.
function ConvertTo-RsaPublicBlob([System.Security.Cryptography.RSAParameters]$parameters) {
    $exponent = $parameters.Exponent
    $modulus = $parameters.Modulus
    $blob = New-Object byte[] (24 + $exponent.Length + $modulus.Length)
    $header = [int[]](0x31415352, ($modulus.Length * 8), $exponent.Length, $modulus.Length, 0, 0)
    for ($i = 0; $i -lt $header.Length; $i++) { [BitConverter]::GetBytes($header[$i]).CopyTo($blob, 4 * $i) }
    $exponent.CopyTo($blob, 24)
    $modulus.CopyTo($blob, 24 + $exponent.Length)
    return , $blob
}

# The modulus and exponent of an RSA key from its DER SubjectPublicKeyInfo:
# SEQUENCE { SEQUENCE { OID rsaEncryption, NULL }, BIT STRING { SEQUENCE { INTEGER n, INTEGER e } } }.
# .NET Framework has no reader for this form.
function ConvertFrom-PublicKeyDer([byte[]]$der) {
    $outer = Read-DerItem $der 0 0x30
    $algorithm = Read-DerItem $der $outer.Start 0x30
    $oid = Read-DerItem $der $algorithm.Start 0x06
    # 1.2.840.113549.1.1.1, rsaEncryption
    if ([Convert]::ToBase64String($der, $oid.Start, $oid.End - $oid.Start) -cne 'KoZIhvcNAQEB') {
        throw 'A pinned manifest key is not an RSA public key.'
    }
    $bits = Read-DerItem $der $algorithm.End 0x03
    if ($bits.End -le $bits.Start -or $der[$bits.Start] -ne 0) { throw 'A pinned manifest key is not an RSA public key.' }
    $key = Read-DerItem $der ($bits.Start + 1) 0x30
    $modulus = Read-DerItem $der $key.Start 0x02
    $exponent = Read-DerItem $der $modulus.End 0x02
    $parameters = New-Object System.Security.Cryptography.RSAParameters
    $parameters.Modulus = Get-DerUnsigned $der $modulus
    $parameters.Exponent = Get-DerUnsigned $der $exponent
    return $parameters
}

# One DER item with tag $tag at $at: where its content starts and ends.
function Read-DerItem([byte[]]$der, [int]$at, [int]$tag) {
    if ($at + 2 -gt $der.Length -or $der[$at] -ne $tag) { throw 'A pinned manifest key is not an RSA public key.' }
    $length = [int]$der[$at + 1]
    $start = $at + 2
    if ($length -ge 0x80) {
        $count = $length - 0x80
        if ($count -lt 1 -or $count -gt 3 -or $start + $count -gt $der.Length) { throw 'A pinned manifest key is not an RSA public key.' }
        $length = 0
        for ($i = 0; $i -lt $count; $i++) { $length = $length * 256 + $der[$start + $i] }
        $start += $count
    }
    if ($start + $length -gt $der.Length) { throw 'A pinned manifest key is not an RSA public key.' }
    return @{ Start = $start; End = $start + $length }
}

# A DER INTEGER's content as the unsigned big-endian bytes RSAParameters takes.
function Get-DerUnsigned([byte[]]$der, $item) {
    $from = $item.Start
    while ($from -lt $item.End - 1 -and $der[$from] -eq 0) { $from++ }
    $bytes = New-Object byte[] ($item.End - $from)
    [Array]::Copy($der, $from, $bytes, 0, $bytes.Length)
    return , $bytes
}

# The release fields of a verified manifest: a whole-number serial not below
# the highest this PC accepted from this host, and an expiry time, when there
# is one, still ahead. Returns the serial and the record it was held against.
# The publisher's twin is check_release_fields with read_manifest
# (publisher/src/release.cpp, manifest.cpp); the signed rows of
# tests/manifest-cases.json hold both to one table.
function Assert-Release($document) {
    $serial = $document.serial
    if (-not (($serial -is [int] -or $serial -is [long]) -and $serial -ge 0 -and $serial -le $script:MaxSerial)) {
        Deny-Manifest 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
    }
    if ($null -ne $document.expires) {
        $expires = ConvertFrom-UtcTime $document.expires
        if ($null -eq $expires) {
            Deny-Manifest 'Patch manifest has no valid expiry time; the update was refused and nothing was changed.'
        }
        if ($expires -le [DateTime]::UtcNow) {
            $when = $expires.ToString('yyyy-MM-dd HH:mm:ss', [Globalization.CultureInfo]::InvariantCulture)
            Deny-Manifest "Patch manifest expired on $when UTC and the patch server has not published a newer one; the update was refused and nothing was changed."
        }
    }
    $record = Read-SerialRecord
    if ($record.ContainsKey($script:HostBase) -and $serial -lt $record[$script:HostBase]) {
        Deny-Manifest "Patch manifest is older than one this PC already accepted (serial $serial, accepted $($record[$script:HostBase])); the update was refused and nothing was changed."
    }
    return @{ Serial = [long]$serial; Record = $record }
}

# An RFC 3339 UTC time as manifests carry it (2027-03-01T00:00:00Z, a
# fraction of a second allowed), or $null. PowerShell 7 hands such a text
# over as a date already.
function ConvertFrom-UtcTime($value) {
    if ($value -is [DateTime]) {
        if ($value.Kind -eq [DateTimeKind]::Utc) { return $value }
        return $null
    }
    if ($value -isnot [string] -or $value -cnotmatch '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z\z') { return $null }
    $when = [DateTime]::MinValue
    $styles = [Globalization.DateTimeStyles]::AdjustToUniversal -bor [Globalization.DateTimeStyles]::AssumeUniversal
    if (-not [DateTime]::TryParse($value, [Globalization.CultureInfo]::InvariantCulture, $styles, [ref]$when)) { return $null }
    return $when
}

# The serials accepted so far, host by host, as a table; a missing or
# unreadable record is first use, logged.
function Read-SerialRecord {
    $record = @{}
    if (-not [IO.File]::Exists($script:SerialFile)) {
        Write-Log 'serial: no accepted release on record (first use)'
        return $record
    }
    try {
        $data = ConvertFrom-JsonObject ([IO.File]::ReadAllText($script:SerialFile))
        if ($null -eq $data) { throw 'The record is not a JSON object.' }
        foreach ($entry in $data.PSObject.Properties) {
            if (($entry.Value -is [int] -or $entry.Value -is [long]) -and $entry.Value -ge 0 -and $entry.Value -le $script:MaxSerial) {
                $record[$entry.Name] = [long]$entry.Value
            }
        }
    } catch {
        Write-Log "serial: the record of accepted releases cannot be read, taken as first use: $(Format-Failure $_)"
        return @{}
    }
    if (-not $record.ContainsKey($script:HostBase)) { Write-Log "serial: no accepted release on record for $($script:HostBase) (first use)" }
    return $record
}

# Records the release's serial as accepted from this host when it is higher
# than the record (Assert-Release's result).
function Save-AcceptedSerial($release) {
    $serial = $release.Serial
    $record = $release.Record
    if ($record.ContainsKey($script:HostBase) -and $record[$script:HostBase] -ge $serial) { return }
    $record[$script:HostBase] = $serial
    if (-not [IO.Directory]::Exists($script:ConfigDir)) { [void][IO.Directory]::CreateDirectory($script:ConfigDir) }
    $lines = foreach ($name in ($record.Keys | Sort-Object)) { "    $(ConvertTo-Json -InputObject ([string]$name) -Compress):  $($record[$name])" }
    Write-FileSwapped $script:SerialFile ("{`r`n" + ($lines -join ",`r`n") + "`r`n}`r`n")
    Write-Log "serial: accepted $serial from $($script:HostBase)"
}

# The store names a blob by its content's digest: 64 lower-case hex digits of
# the entry's sha256 and ".bin" (\z, not $: a line end after it is no name).
function Test-ContentAddress([string]$blob, [string]$sha) {
    return ($blob -cmatch '^[a-f0-9]{64}\.bin\z' -and $blob.Substring(0, 64) -ceq $sha)
}

# The publisher reads a manifest by the same rule, only stricter about the
# forms it writes (read_manifest in publisher/src/manifest.cpp);
# tests/manifest-cases.json holds both to one table.
function Check-Updates {
    $root = Root-Path
    Save-Settings
    Set-Status 'Connecting to Hollowmere patch server...'
    $document = Read-Manifest $script:CheckCanceled
    $release = $null
    if ($script:ManifestKeys.Count -gt 0) { $release = Assert-Release $document }
    $files = $document.files
    if ([int]$document.schema -ne 1 -or -not $document.version -or
        ($files -is [array] -and $files.Count -gt $script:MaxEntries)) {
        throw 'Patch manifest format is not supported.'
    }
    if ($null -ne $release) { Save-AcceptedSerial $release }
    $script:Manifest = $document
    $script:PlanRoot = $root
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    if ($null -eq $files) { $files = @($null) } elseif ($files -isnot [array]) { $files = @($files) }
    # Files are hashed several at a time on the thread pool; an element waits
    # in Open until its verdict is known, so that the plan, the bar and the
    # status line follow the manifest's order. Done of Total elements are
    # counted; the bar moves at most once per mille.
    $barStep = [Math]::Max(1.0, $files.Count / 1000.0)
    $check = @{ Root = $root; Open = New-Object 'System.Collections.Generic.Queue[object]'
        Seen = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
        Folders = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal)
        Hashers = New-Object 'System.Collections.Generic.Stack[object]'
        Done = 0; Total = $files.Count; BarStep = $barStep; NextBar = $barStep }
    try {
        # A slice of elements a call: a PowerShell call costs more than most
        # of the steps for one element.
        for ($from = 0; $from -lt $files.Count; $from += $script:CheckSlice) {
            Check-Elements $check $files $from ([Math]::Min($files.Count, $from + $script:CheckSlice))
        }
        Count-Checked $check -Drain
    } finally {
        foreach ($item in $check.Open) { if ($null -ne $item.Hash) { Close-Hash $item.Hash } }
        foreach ($hasher in $check.Hashers) { $hasher.Dispose() }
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

# Elements $from to $to - 1 of the manifest, each refused, planned at once
# (no file, or one of another length) or hashed on the thread pool, and then
# counted by Count-Checked. A refused element ends the check once every open
# element before it is counted, as if it had been checked alone. The steps
# of an element stay inline, and a call takes a slice of them: a PowerShell
# call costs more than most steps. The calls left per element cost nothing
# measurable beside the hashing: CHECK of 10,000 files (2 GiB, all up to
# date) took 16.6 s and 17.8 s with the count and the hash's finish inline,
# 17.6 s and 13.4 s calling Count-Checked, Complete-Hash and Close-Hash
# (bench/launcher-bench.sh, best of three, two runs on a loaded machine).
function Check-Elements($check, $files, [int]$from, [int]$to) {
    for ($k = $from; $k -lt $to; $k++) {
        # A check changes nothing, so a close request may stop it anywhere.
        if ($script:Cancel) { throw $script:CheckCanceled }
        $element = $files[$k]
        try {
            $relative = ''
            if ($element -is [System.Management.Automation.PSCustomObject]) { $relative = [string]$element.path }
            $target = Safe-Entry $relative $check.Root $check.Folders
            $path = $relative.Replace('\', '/')
            if (-not $check.Seen.Add($path)) { throw "Duplicate patch path: $relative" }
            $sha = ([string]$element.sha256).ToLowerInvariant()
            $size = [long]$element.size
            $blob = [string]$element.blob
            if ($sha -cnotmatch '^[a-f0-9]{64}\z' -or -not (Test-ContentAddress $blob $sha) -or $size -lt 0 -or $size -gt $script:MaxFileBytes) {
                throw "Invalid patch metadata: $relative"
            }
            $hash = $null
            $file = [System.IO.FileInfo]::new($target)
            # A length mismatch decides without reading the file.
            if ($file.Exists -and $file.Length -eq $size) { $hash = Start-Hash $target $false $check.Hashers }
            # The plan's entry is made only for an element that needs work.
            $check.Open.Enqueue(@{ Path = $path; Target = $target; Size = $size; Sha = $sha; Blob = $blob; Hash = $hash; Needs = $null -eq $hash })
        } catch {
            $refusal = $_
            Count-Checked $check -Drain
            throw $refusal
        }
        Count-Checked $check
    }
}

# Counts the open elements whose verdict is known, in manifest order: plans
# each that needs work, moves the bar and, every tenth, the status line.
# Stops at an element whose hash still runs while fewer than HashesAtOnce are
# open; with -Drain it waits for every hash instead.
function Count-Checked($check, [switch]$Drain) {
    $open = $check.Open
    while ($open.Count -gt 0) {
        # A close request stops the count at the next element.
        if ($script:Cancel) { throw $script:CheckCanceled }
        $item = $open.Peek()
        $hash = $item.Hash
        if ($null -ne $hash) {
            if (-not $hash.Copy.IsCompleted) {
                if (-not $Drain -and $open.Count -lt $script:HashesAtOnce) { return }
                Wait-Task $hash.Copy ([double]::PositiveInfinity) '' $script:CheckCanceled
            }
            $item.Hash = $null
            try { $item.Needs = (Complete-Hash $hash) -ne $item.Sha } finally { Close-Hash $hash }
        }
        [void]$open.Dequeue()
        if ($item.Needs) {
            # target: where this check found the file. APPLY finds each target
            # again in the folder the box holds then; the plan keeps this one
            # as the record of what was checked.
            $script:Planned.Add([pscustomobject]@{ path = $item.Path; target = $item.Target; size = $item.Size; sha256 = $item.Sha; blob = $item.Blob })
        }
        $check.Done++
        if ($check.Done -ge $check.NextBar -or $check.Done -eq $check.Total) {
            Set-Progress $check.Done $check.Total
            $check.NextBar += $check.BarStep
        }
        if ($check.Done % 10 -eq 0) { Set-Status "Checking files: $($check.Done) / $($check.Total)" }
    }
}

# ---------------------------------------------------------------------------
# Hashing
# ---------------------------------------------------------------------------

# SHA-256 of a file, read into the hash on the thread pool (CopyToAsync into a
# CryptoStream) while the window thread only polls, or at once with $inline;
# the CryptoServiceProvider is the native one on .NET Framework. $hashers, when
# given, lends the hasher and takes it back. $source is the file's path, or
# a stream the caller keeps open (read from its position on, left open).
# Start-Hash begins it, Complete-Hash gives the hexadecimal digest once its
# Copy task is done, Close-Hash releases it on every way out.
function Start-Hash($source, [bool]$inline, $hashers = $null) {
    $hasher = $null
    if ($null -ne $hashers -and $hashers.Count -gt 0) { $hasher = $hashers.Pop() }
    else { $hasher = [System.Security.Cryptography.SHA256CryptoServiceProvider]::new() }
    $hash = @{ Hasher = $hasher; Hashers = $hashers; Source = [System.Threading.CancellationTokenSource]::new()
        Stream = $null; Borrowed = $source -is [IO.Stream]; Sink = $null; Copy = $null }
    try {
        # A CryptoServiceProvider on .NET Framework needs a fresh start after a final block.
        $hasher.Initialize()
        # No buffer of the stream's own: the copy reads into its buffer.
        if ($hash.Borrowed) { $hash.Stream = $source }
        else { $hash.Stream = [System.IO.FileStream]::new([string]$source, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::Read, 1) }
        $hash.Sink = [System.Security.Cryptography.CryptoStream]::new([IO.Stream]::Null, $hasher,
            [System.Security.Cryptography.CryptoStreamMode]::Write)
        # 81,920 bytes, the platform's default: CryptoStream on .NET Framework
        # allocates an array the size of each write, which must stay below
        # the large-object heap's 85,000 bytes.
        if ($inline) {
            $hash.Stream.CopyTo($hash.Sink, 81920)
            $hash.Copy = [System.Threading.Tasks.Task]::FromResult(0)
        } else {
            $hash.Copy = $hash.Stream.CopyToAsync($hash.Sink, 81920, $hash.Source.Token)
        }
    } catch {
        Close-Hash $hash
        throw
    }
    return $hash
}

function Complete-Hash($hash) {
    [void]$hash.Copy.GetAwaiter().GetResult()
    $hash.Sink.FlushFinalBlock()
    return [BitConverter]::ToString($hash.Hasher.Hash).Replace('-', '')
}

function Close-Hash($hash) {
    if ($null -ne $hash.Copy -and -not $hash.Copy.IsCompleted) {
        # The file is closed only once the copy has let go of it.
        $hash.Source.Cancel()
        [void][System.Threading.Tasks.Task]::WaitAny([System.Threading.Tasks.Task[]]@($hash.Copy), 10000)
    }
    if ($null -ne $hash.Sink) { $hash.Sink.Dispose() }
    if ($null -ne $hash.Stream -and -not $hash.Borrowed) { $hash.Stream.Dispose() }
    $hash.Source.Dispose()
    # A hasher goes back to the pool only once no copy can still use it.
    if ($null -ne $hash.Hashers -and ($null -eq $hash.Copy -or $hash.Copy.IsCompleted)) { $hash.Hashers.Push($hash.Hasher) }
    else { $hash.Hasher.Dispose() }
}

# ---------------------------------------------------------------------------
# Verified download
# ---------------------------------------------------------------------------

# One download as a record that Step-Download moves on whenever one of its
# tasks (the request, a body read, the hash) has completed, never waiting, so
# that several downloads share the window thread. Close-Download releases
# what it holds on every way out; the temporary file stays for the caller,
# and Discard says it can never verify. With $resume, a file already at
# $tempFile is continued: blobs never change, so its bytes stay good. Held
# counts the bytes of the blob in the file, starting at those already there.
# $entry and $index say which plan entry an APPLY run downloads; $stores,
# the run's order of file store hosts (Get-BlobStores), lets it move on to
# the next host (Skip-Host), $url being the first one's.
# File is the temporary file, opened once (a partial one before the request,
# a new one once the server has answered) and shared with nobody: every byte
# goes into it and the digest is read from it, whatever its name may meet.
function Start-Download($client, [string]$url, [string]$tempFile, [long]$size, [string]$sha, [bool]$resume = $false,
        $entry = $null, [int]$index = 0, $stores = $null) {
    $store = if ($null -ne $stores) { $stores[0] } else { $null }
    $job = @{ Client = $client; Url = $url; Temp = $tempFile; Size = $size; Sha = $sha; Entry = $entry; Index = $index; Hops = 0
        Stores = $stores; Store = $store; Tried = $null
        Source = [System.Threading.CancellationTokenSource]::new(); Clock = [Diagnostics.Stopwatch]::new()
        Phase = 'headers'; Pending = $null; Request = $null; Response = $null; Body = $null; File = $null
        Buffer = $null; Held = [long]0; Seen = [long]0; Hash = $null; Failure = $null; Closed = $false; Discard = $false
        Started = [Diagnostics.Stopwatch]::StartNew() }
    try {
        if ($resume) { $job.File = Open-Partial $tempFile $size }
        if ($null -ne $job.File) {
            $job.Held = $job.File.Length
            if ($job.Held -eq $size) {
                # Complete already: only verified.
                Start-Verify $job
                return $job
            }
        }
        Send-Hop $job
    } catch {
        # Like any failure of a download, it ends the run only in its turn.
        Stop-Download $job $_
    }
    return $job
}

# The partial file at $tempFile to continue, open for reading and writing and
# shared with nobody, or $null. What cannot be continued goes: a link (the
# link itself, never what it points to), an empty file, one longer than the
# blob, and a folder that holds only files (see Remove-TempFolder).
function Open-Partial([string]$tempFile, [long]$size) {
    $attributes = [int][System.IO.FileInfo]::new($tempFile).Attributes
    if ($attributes -eq -1) { return $null }
    if ($attributes -band [int][IO.FileAttributes]::Directory) {
        Remove-TempFolder $tempFile
        return $null
    }
    $file = $null
    if (-not ($attributes -band [int][IO.FileAttributes]::ReparsePoint)) { $file = Open-Plain $tempFile }
    if ($null -ne $file -and $file.Length -gt 0 -and $file.Length -le $size) {
        [void]$file.Seek(0, [IO.SeekOrigin]::End)
        return $file
    }
    if ($null -ne $file) { $file.Dispose() }
    [IO.File]::Delete($tempFile)
    return $null
}

# Opens the file at $path itself, never a file that a link there leads to,
# for reading and writing and shared with nobody; $null when a link, a
# junction, a folder or a file of several names is there. Windows opens the
# name without following it and tells what it opened; elsewhere (the tests'
# Linux) the system names the file that the descriptor holds.
function Open-Plain([string]$path) {
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) {
        $file = [IO.FileStream]::new($path, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None, 1)
        if (Test-FileAt $file $path) { return $file }
        $file.Dispose()
        return $null
    }
    if (-not ('Hollowmere.NoFollow' -as [type])) {
        Add-Type -Namespace Hollowmere -Name NoFollow -MemberDefinition @'
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern Microsoft.Win32.SafeHandles.SafeFileHandle CreateFileW(string name, int access, int share, IntPtr security, int disposition, int flags, IntPtr template);
// BY_HANDLE_FILE_INFORMATION as 13 DWORDs: [0] the attributes, [10] the number of names.
[DllImport("kernel32.dll", SetLastError = true)]
public static extern bool GetFileInformationByHandle(Microsoft.Win32.SafeHandles.SafeFileHandle file, [Out] int[] information);
'@
    }
    # The \\?\ form reaches past 260 characters.
    $long = if ($path.StartsWith('\\')) { '\\?\UNC\' + $path.Substring(2) } else { '\\?\' + $path }
    # GENERIC_READ | GENERIC_WRITE, no sharing, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT.
    $handle = [Hollowmere.NoFollow]::CreateFileW($long, [int]-1073741824, 0, [IntPtr]::Zero, 3, 0x00200000, [IntPtr]::Zero)
    if ($handle.IsInvalid) {
        $code = [Runtime.InteropServices.Marshal]::GetLastWin32Error()
        $handle.Dispose()
        throw [ComponentModel.Win32Exception]::new($code)
    }
    $information = New-Object int[] 13
    # FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    if (-not [Hollowmere.NoFollow]::GetFileInformationByHandle($handle, $information) -or
        ($information[0] -band 0x410) -or $information[10] -ne 1) {
        $handle.Dispose()
        return $null
    }
    # Unbuffered, as every temporary download file (see Receive-Headers).
    return [IO.FileStream]::new($handle, [IO.FileAccess]::ReadWrite, 1)
}

# True when $file, opened by this process, is the file at $path: on Windows
# a file opened shared with nobody cannot be renamed or deleted, so its name
# still leads to it; elsewhere the system names the file that the descriptor
# holds (a file renamed or deleted since reads otherwise), through the
# Target that PowerShell gives every file item.
function Test-FileAt($file, [string]$path) {
    if ([Environment]::OSVersion.Platform -eq [PlatformID]::Win32NT) { return $true }
    $held = (New-Object System.IO.FileInfo ('/proc/self/fd/' + $file.SafeFileHandle.DangerousGetHandle().ToInt64())).Target
    return [string]::Equals($held, [IO.Path]::GetFullPath($path), [StringComparison]::Ordinal)
}

# A folder at a temporary download's name (the launcher makes none) would fail
# every APPLY. One that holds only files goes, the files first; one that
# holds a folder or a link, or is a link itself, is never looked through:
# the player is told what to delete.
function Remove-TempFolder([string]$path) {
    $inWay = "A folder is in the way of a download: delete $path, then click APPLY UPDATES again."
    $skip = [int]([IO.FileAttributes]::Directory -bor [IO.FileAttributes]::ReparsePoint)
    if ([int][System.IO.FileInfo]::new($path).Attributes -band [int][IO.FileAttributes]::ReparsePoint) { throw $inWay }
    $files = [IO.Directory]::GetFileSystemEntries($path)
    foreach ($item in $files) { if ([int][System.IO.FileInfo]::new($item).Attributes -band $skip) { throw $inWay } }
    foreach ($item in $files) {
        if ([int][System.IO.FileInfo]::new($item).Attributes -band [int][IO.FileAttributes]::ReadOnly) { [IO.File]::SetAttributes($item, [IO.FileAttributes]::Normal) }
        [IO.File]::Delete($item)
    }
    [IO.Directory]::Delete($path)
}

# True when a file, or a link, is at $path (not a folder).
function Test-FileName([string]$path) {
    $attributes = [int][System.IO.FileInfo]::new($path).Attributes
    return $attributes -ne -1 -and -not ($attributes -band [int][IO.FileAttributes]::Directory)
}

# The bytes a temporary download file holds that can be continued: -1 for
# none, or for a file that is longer than the blob or is a link.
function Get-PartialLength([string]$tempFile, [long]$size) {
    $info = [System.IO.FileInfo]::new($tempFile)
    if ([int]$info.Attributes -eq -1 -or ([int]$info.Attributes -band [int][IO.FileAttributes]::Directory)) { return [long]-1 }
    if (([int]$info.Attributes -band [int][IO.FileAttributes]::ReparsePoint) -or $info.Length -gt $size) { return [long]-1 }
    return [long]$info.Length
}

# The temporary file beside $target for one blob: the same for the same blob
# and target, so that a later run finds what an interrupted one received.
# Windows paths ignore case, so the target counts in lower case.
function Get-DownloadTemp([string]$blob, [string]$target) {
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try {
        $bytes = $sha.ComputeHash([Text.Encoding]::UTF8.GetBytes($blob + "`n" + $target.ToLowerInvariant()))
    } finally {
        $sha.Dispose()
    }
    $hex = [BitConverter]::ToString($bytes, 0, 16).Replace('-', '').ToLowerInvariant()
    return [IO.Path]::Combine([IO.Path]::GetDirectoryName($target), $script:DownloadTempPrefix + $hex + '.tmp')
}

# The digest is read from the file the bytes went into: at once for a file up
# to InlineHashBytes, on the thread pool for a larger one (Complete-Verify).
function Start-Verify($job) {
    $job.File.Flush()
    $job.File.Position = 0
    if ($job.Size -le $script:InlineHashBytes) {
        $hasher = $script:VerifyHasher
        if ($null -eq $hasher) { $hasher = $script:VerifyHasher = [System.Security.Cryptography.SHA256CryptoServiceProvider]::new() }
        $hasher.Initialize()
        Confirm-Digest $job ([BitConverter]::ToString($hasher.ComputeHash($job.File)).Replace('-', ''))
        return
    }
    $job.Hash = Start-Hash $job.File $false
    $job.Phase = 'hash'
    $job.Pending = $job.Hash.Copy
}

# Asks for the blob, for the rest of it when bytes are held.
function Send-Hop($job) {
    $job.Request = [System.Net.Http.HttpRequestMessage]::new([System.Net.Http.HttpMethod]::Get, $job.Url)
    if ($job.Held -gt 0) { [void]$job.Request.Headers.TryAddWithoutValidation('Range', "bytes=$($job.Held)-") }
    $job.Pending = $job.Client.SendAsync($job.Request, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead, $job.Source.Token)
    $job.Clock.Restart()
}

# The file store hosts of an APPLY run, in the order it asks them: the public
# host's, then each mirror's at the same path.
function Get-BlobStores {
    $stores = [System.Collections.Generic.List[string]]::new()
    $stores.Add($script:FileStoreUri)
    $path = ([Uri]$script:FileStoreUri).AbsolutePath
    foreach ($mirror in $script:Mirrors) { $stores.Add('https://' + $mirror + $path) }
    return , $stores
}

# A host that cannot serve a blob (no connection, no answer or no data within
# StallSeconds, a 404 or a 5xx) goes to the back of the run's order, and the
# blob is asked from the first host there that it has not tried. The bytes
# held stay and the next host is asked for the rest: a blob's name is its
# digest, so every host must send the same bytes, and the whole file is
# verified as ever. False, with nothing changed for the blob, when it has no
# host left: its failure stands.
function Skip-Host($job, [string]$why) {
    $stores = $job.Stores
    if ($null -eq $stores -or $stores.Count -lt 2 -or $script:Cancel) { return $false }
    if ($null -eq $job.Tried) {
        $job.Tried = [System.Collections.Generic.HashSet[string]]::new()
        [void]$job.Tried.Add($job.Store)
    }
    if ($stores.Remove($job.Store)) { $stores.Add($job.Store) }
    $next = $null
    foreach ($store in $stores) { if (-not $job.Tried.Contains($store)) { $next = $store; break } }
    if ($null -eq $next) { return $false }
    Write-Log "download $($job.Entry.path): $(([Uri]$job.Store).Authority) skipped: $why"
    $job.Source.Cancel()
    foreach ($name in 'Body', 'Response', 'Request') {
        if ($null -ne $job[$name]) { $job[$name].Dispose(); $job[$name] = $null }
    }
    if ($job.Phase -eq 'copy') {
        # The next host's bytes follow those held, and only once the abandoned
        # copy has let go of the file; what it wrote goes.
        Wait-Copy $job
        $job.File.SetLength($job.Held)
        $job.File.Position = $job.Held
    }
    $job.Source.Dispose()
    $job.Source = [System.Threading.CancellationTokenSource]::new()
    # An abandoned read may still write into its buffer: the next body gets another.
    $job.Buffer = $null
    [void]$job.Tried.Add($next)
    $job.Store = $next
    $job.Url = $next + $job.Entry.blob
    $job.Hops = 0
    $job.Phase = 'headers'
    try {
        Send-Hop $job
    } catch {
        Stop-Download $job $_
    }
    return $true
}

# Moves a download on as far as its completed tasks allow, one call per task
# that completed: the response headers, then every body read at hand, then
# the hash; a phase whose task is at hand already follows in the same call.
# $run counts the bytes of the whole run for the bar. True when anything moved.
# Step-Apply takes the same steps itself, a call fewer per task.
function Step-Download($job, $run) {
    if ($job.Phase -eq 'verified' -or $job.Phase -eq 'failed' -or -not $job.Pending.IsCompleted) { return $false }
    if ($script:Cancel) { throw $script:UpdateCanceled }
    if ($job.Phase -eq 'headers') { Receive-Headers $job $run }
    if ($job.Phase -eq 'body' -and $job.Pending.IsCompleted) { Receive-Body $job $run }
    if ($job.Phase -eq 'copy' -and $job.Pending.IsCompleted) { Receive-Copy $job $run }
    if ($job.Phase -eq 'hash' -and $job.Pending.IsCompleted) { Complete-Verify $job }
    return $true
}

# What a blob response's body is for a request that asked for the blob from
# byte $from on (0: the whole blob, no range asked):
#   'rest'    a 206 of exactly the bytes from $from to the end;
#   'whole'   the whole blob: a 206 whose range is all of it, a 200, and, for
#             a request without a range, any other success status;
#   'again'   for a range asked, any other 206 or success status, or a 416:
#             no usable part, so the blob is asked for again without a range;
#   'refused' any other 206 to a request without a range: a part of the
#             blob (a cache may answer so) can never be taken for its start.
# A status that is no success raises the platform's text.
function Get-RangeAnswer($response, [long]$from, [long]$size) {
    $status = [int]$response.StatusCode
    if ($status -eq 206) {
        $range = $response.Content.Headers.ContentRange
        if ($null -eq $range -or $range.Unit -ne 'bytes' -or $range.To -ne $size - 1 -or $range.Length -ne $size) { $range = $null }
        if ($null -ne $range -and $range.From -eq 0) { return 'whole' }
        if ($from -eq 0) { return 'refused' }
        if ($null -ne $range -and $range.From -eq $from) { return 'rest' }
        return 'again'
    }
    if ($from -gt 0 -and $status -ne 200 -and ($status -eq 416 -or ($status -ge 200 -and $status -lt 300))) { return 'again' }
    [void]$response.EnsureSuccessStatusCode()
    return 'whole'
}

# The response headers: a redirect sends the request on; otherwise the
# answer decides where its body goes, and the body's first read starts.
function Receive-Headers($job, $run) {
    $wait = $job.Clock.Elapsed.TotalSeconds
    try {
        $response = $job.Pending.GetAwaiter().GetResult()
    } catch {
        # No connection or no TLS session with this host; a proxy that asks
        # for a sign-in refuses every host alike.
        if (-not (Test-ProxySignIn $_.Exception) -and (Skip-Host $job (Get-FailureText $_.Exception))) { return }
        throw
    }
    # Only an answer times the round trip: a refusal can come sooner.
    if ($run.RoundTrip -lt 0 -or $wait -lt $run.RoundTrip) { $run.RoundTrip = $wait }
    $job.Request.Dispose()
    $job.Request = $null
    $job.Response = $response
    $status = [int]$response.StatusCode
    # Only a redirect status can send it on; a call costs more than the test.
    $next = if ($status -ge 300 -and $status -lt 400) { Get-RedirectTarget $response $job.Url $job.Hops } else { $null }
    if ($null -ne $next) {
        $job.Response = $null
        $response.Dispose()
        $job.Hops++
        $job.Url = $next
        Send-Hop $job
        return
    }
    if (($status -eq 404 -or ($status -ge 500 -and $status -le 599)) -and
        (Skip-Host $job "answered $status $($response.ReasonPhrase)")) { return }
    # A 200 to a request without a range is the whole blob; a call costs more than the test.
    $answer = if ($status -eq 200 -and $job.Held -eq 0) { 'whole' } else { Get-RangeAnswer $response $job.Held $job.Size }
    if ($answer -eq 'refused') {
        $range = $response.Content.Headers.ContentRange
        $shown = if ($null -ne $range) { $range.ToString() } else { 'no Content-Range' }
        $job.Discard = $true
        throw "Download refused: the server sent a part of the file ($shown) where the whole file was asked for; nothing installed."
    }
    if ($answer -ne 'rest') {
        # The partial file starts again.
        $run.Done -= $job.Held
        $job.Held = 0
        if ($null -ne $job.File) { $job.File.SetLength(0) }
        if ($answer -eq 'again') {
            $job.Response = $null
            $response.Dispose()
            Send-Hop $job
            return
        }
    }
    $job.Body = $response.Content.ReadAsStreamAsync().GetAwaiter().GetResult()
    # A new file is created only once the server has answered with a success
    # status, and never where anything is already. Unbuffered: each write
    # reaches the file at once, so that its length shows a copy's progress.
    if ($null -eq $job.File) {
        $job.File = [System.IO.FileStream]::new($job.Temp, [IO.FileMode]::CreateNew, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None, 1)
    }
    $left = $job.Size - $job.Held
    if ($null -ne $job.Entry -and $left -le $script:CopyBodyBytes -and $response.Content.Headers.ContentLength -eq $left) {
        # The announced length ends the copy: the client reads no byte past it.
        $job.Phase = 'copy'
        $job.Seen = $job.Held
        $job.Pending = $job.Body.CopyToAsync($job.File, [int][Math]::Max(1, [Math]::Min(81920, $left)), $job.Source.Token)
        $job.Clock.Restart()
        return
    }
    # A run lends its buffers from download to download.
    if ($run.Buffers.Count -gt 0) { $job.Buffer = $run.Buffers.Pop() } else { $job.Buffer = [byte[]]::new(131072) }
    $job.Phase = 'body'
    $job.Pending = $job.Body.ReadAsync($job.Buffer, 0, $job.Buffer.Length, $job.Source.Token)
    $job.Clock.Restart()
}

# Every body read at hand: its block is written and counted, and the next
# read starts; at the end of the body the file's length is tested and its
# hash starts.
function Receive-Body($job, $run) {
    # A read over TLS returns one record (16 KiB): a read with data at hand
    # takes no extra round through the caller.
    while ($job.Pending.IsCompleted) {
        if ($script:Cancel) { throw $script:UpdateCanceled }
        $read = $job.Pending.GetAwaiter().GetResult()
        if ($read -le 0) {
            if ($job.File.Length -ne $job.Size) {
                $job.Discard = $true
                throw 'Downloaded file size mismatch; nothing installed.'
            }
            Start-Verify $job
            return
        }
        # More than the entry's size can never verify: stop before the disk fills.
        if ($job.Held + $read -gt $job.Size) {
            Set-Progress ($run.Done + $read) $run.Total
            $job.Discard = $true
            throw 'Downloaded file size mismatch; nothing installed.'
        }
        $job.File.Write($job.Buffer, 0, $read)
        $job.Held += $read
        $run.Done += $read
        $run.Received += $read
        # The bar moves at most once per mille of the run.
        if ($run.Done -ge $run.NextBar -or $run.Done -eq $run.Total) {
            Set-Progress $run.Done $run.Total
            $run.NextBar = $run.Done + $run.Total / 1000
        }
        if ($null -ne $run.Clock -and $run.Clock.ElapsedMilliseconds -ge $run.Due) { Show-DownloadStatus $run }
        [System.Windows.Forms.Application]::DoEvents()
        $job.Pending = $job.Body.ReadAsync($job.Buffer, 0, $job.Buffer.Length, $job.Source.Token)
        $job.Clock.Restart()
    }
}

# A body copied whole (CopyBodyBytes): its bytes are counted at once, as
# Receive-Body counts each record (there in its loop: a PowerShell call, about
# 25 us, per 16 KiB record would add 1.6 s to a download of 1 GiB), and its
# end is taken up as that of a body read record by record. With the copy and
# the digest taken at once, the first APPLY of 2,000 files of 512 B to 128 KiB
# in a fresh PowerShell 7 without tiered compilation took 2.62 s instead of
# 3.38 s on loopback and 6.72 s instead of 7.59 s through a 100 Mbit/s line
# with a 30 ms round trip (best of three and of two, side by side).
function Receive-Copy($job, $run) {
    $job.Pending.GetAwaiter().GetResult()
    $read = $job.File.Length - $job.Held
    $job.Held += $read
    $run.Done += $read
    $run.Received += $read
    if ($run.Done -ge $run.NextBar -or $run.Done -eq $run.Total) {
        Set-Progress $run.Done $run.Total
        $run.NextBar = $run.Done + $run.Total / 1000
    }
    if ($job.Held -ne $job.Size) {
        $job.Discard = $true
        throw 'Downloaded file size mismatch; nothing installed.'
    }
    Start-Verify $job
}

# The digest of a file hashed on the thread pool, once its copy is done.
function Complete-Verify($job) {
    $digest = Complete-Hash $job.Hash
    Close-Hash $job.Hash
    $job.Hash = $null
    Confirm-Digest $job $digest
}

# The finished file's digest against the entry's.
function Confirm-Digest($job, [string]$digest) {
    if ($digest -ne $job.Sha) {
        $job.Discard = $true
        throw 'Downloaded file SHA-256 does not match manifest; nothing installed.'
    }
    $job.Phase = 'verified'
    $job.Started.Stop()
}

# Waits until a task of the downloads completes, at most one pump interval,
# then lets the window react; a close request cancels, and a request or a
# body read that has waited StallSeconds ends the run.
function Wait-Downloads($jobs) {
    $tasks = [System.Collections.Generic.List[System.Threading.Tasks.Task]]::new()
    foreach ($job in $jobs) { if ($job.Phase -ne 'verified' -and $job.Phase -ne 'failed') { $tasks.Add($job.Pending) } }
    if ($tasks.Count -gt 0) { [void][System.Threading.Tasks.Task]::WaitAny($tasks.ToArray(), $script:PumpMilliseconds) }
    [System.Windows.Forms.Application]::DoEvents()
    if ($script:Cancel) { throw $script:UpdateCanceled }
    foreach ($job in $jobs) {
        if (($job.Phase -ne 'headers' -and $job.Phase -ne 'body' -and $job.Phase -ne 'copy') -or $job.Pending.IsCompleted) { continue }
        $quiet = $job.Clock.Elapsed.TotalSeconds
        if ($job.Phase -eq 'copy' -and $quiet -ge $script:CopyLookSeconds) {
            # A copy is many reads: its file's length tells when data last came.
            $length = [System.IO.FileInfo]::new($job.Temp).Length
            if ($length -ne $job.Seen) {
                $job.Seen = $length
                $job.Clock.Restart()
                continue
            }
        }
        if ($quiet -ge $script:StallSeconds) {
            $stalled = "Download stalled: no data received for $($script:StallSeconds) seconds."
            if ($job.Phase -eq 'headers') { $stalled = "Download stalled: the server did not answer within $($script:StallSeconds) seconds." }
            if (-not (Skip-Host $job $stalled)) { Stop-Download $job $stalled }
        }
    }
}

# Ends a download that failed, keeping why until the run reaches it.
function Stop-Download($job, $failure) {
    $job.Started.Stop()
    Close-Download $job
    $job.Phase = 'failed'
    $job.Failure = $failure
}

function Close-Download($job) {
    if ($job.Closed) { return }
    $job.Closed = $true
    $job.Source.Cancel()
    if ($null -ne $job.Hash) { Close-Hash $job.Hash; $job.Hash = $null }
    foreach ($name in 'Body', 'Response', 'Request') {
        if ($null -ne $job[$name]) { $job[$name].Dispose(); $job[$name] = $null }
    }
    if ($job.Phase -eq 'copy') { Wait-Copy $job }
    if ($null -ne $job.File) { $job.File.Dispose(); $job.File = $null }
    $job.Source.Dispose()
}

# Waits until a copy whose token was canceled and whose body was closed has
# let go of the file (at most 10 seconds: it fails at its next read).
function Wait-Copy($job) {
    if (-not $job.Pending.IsCompleted) {
        [void][System.Threading.Tasks.Task]::WaitAny([System.Threading.Tasks.Task[]]@($job.Pending), 10000)
    }
}

# One verified file: the blob at $url into $tempFile, checked for length and
# SHA-256 on disk. On failure $tempFile stays for the caller to delete.
function Download-Item([string]$url, [string]$tempFile, [long]$size, [string]$sha) {
    $client = New-HttpClient
    $run = New-DownloadRun $size $false
    $progress.Maximum = 1000
    $job = $null
    try {
        $job = Start-Download $client $url $tempFile $size $sha
        $jobs = @($job)
        while ($job.Phase -ne 'verified') {
            if (-not (Step-Download $job $run)) { Wait-Downloads $jobs }
            if ($job.Phase -eq 'failed') { throw $job.Failure }
        }
    } finally {
        if ($null -ne $job) { Close-Download $job }
        $client.Dispose()
    }
}

# ---------------------------------------------------------------------------
# Download progress
# ---------------------------------------------------------------------------


# A size for the player: MB below a GB, one decimal (1 MB = 1,048,576 bytes,
# as Explorer counts).
function Format-Size([long]$bytes) {
    $culture = [Globalization.CultureInfo]::InvariantCulture
    if ($bytes -ge 1GB) { return ($bytes / 1GB).ToString('N1', $culture) + ' GB' }
    return ($bytes / 1MB).ToString('N1', $culture) + ' MB'
}

# The counters of one run of downloads: Done (bytes of the plan on disk,
# resumed partial files included) of Total for the bar and the status line,
# Received (bytes that arrived in this run) for the speed, and what the
# status line last showed. Line is the status text without the figures.
# Buffers lends the transfer buffers from download to download. Without
# $status (a lone Download-Item) the run has no clock and shows no status.
function New-DownloadRun([long]$total, [bool]$status = $true) {
    $clock = if ($status) { [Diagnostics.Stopwatch]::StartNew() } else { $null }
    return @{ Done = [long]0; Total = $total; NextBar = [long]0; Received = [long]0; Line = ''; Shown = $null; Due = [long]0
        Clock = $clock; First = [long]-1; RoundTrip = [double]-1
        Times = New-Object 'System.Collections.Generic.List[long]'; Bytes = New-Object 'System.Collections.Generic.List[long]'
        Buffers = [System.Collections.Generic.Stack[byte[]]]::new() }
}

# The status text of a run at $now (milliseconds on the run's clock): Line,
# then the bytes done of the total, the speed over the recent seconds once
# bytes have arrived, and the time left at the average speed since the first
# byte once the run has received for SteadySeconds, while bytes remain.
function Get-DownloadStatus($run, [long]$now) {
    $culture = [Globalization.CultureInfo]::InvariantCulture
    if ($run.First -lt 0 -and $run.Received -gt 0) {
        # The bytes arrived after the last look that saw none.
        $run.First = if ($run.Times.Count -gt 0) { $run.Times[$run.Times.Count - 1] } else { $now }
    }
    $run.Times.Add($now)
    $run.Bytes.Add($run.Received)
    # The oldest look kept is the newest one at least SpeedSeconds old.
    while ($run.Times.Count -gt 2 -and $run.Times[1] -le $now - $script:SpeedSeconds * 1000) {
        $run.Times.RemoveAt(0)
        $run.Bytes.RemoveAt(0)
    }
    $text = "$($run.Line) ($(($run.Done / 1MB).ToString('N1', $culture)) of $(($run.Total / 1MB).ToString('N1', $culture)) MB"
    $span = $now - $run.Times[0]
    if ($run.First -ge 0 -and $span -gt 0) {
        $text += ', ' + (($run.Received - $run.Bytes[0]) * 1000.0 / $span / 1MB).ToString('N1', $culture) + ' MB/s'
        $since = $now - $run.First
        $left = $run.Total - $run.Done
        if ($since -ge $script:SteadySeconds * 1000 -and $left -gt 0) {
            $seconds = [long][Math]::Round([double]$left * $since / $run.Received / 1000)
            $clock = [TimeSpan]::FromSeconds($seconds)
            $shown = if ($seconds -ge 3600) { '{0}:{1:00}:{2:00}' -f [Math]::Floor($clock.TotalHours), $clock.Minutes, $clock.Seconds }
                else { '{0}:{1:00}' -f $clock.Minutes, $clock.Seconds }
            $text += ", $shown left"
        }
    }
    return $text + ')'
}

# Sets the run's status text, when it reads differently, once its time is due:
# callers test $run.Due themselves (a call costs more than the test), and
# the next time is StatusMilliseconds away; the first is due at once.
function Show-DownloadStatus($run) {
    $now = $run.Clock.ElapsedMilliseconds
    $run.Due = $now + $script:StatusMilliseconds
    $text = Get-DownloadStatus $run $now
    if ($text -cne $run.Shown) {
        $run.Shown = $text
        Set-Status $text
    }
}

# ---------------------------------------------------------------------------
# Applying updates with backups
# ---------------------------------------------------------------------------

function New-BatchId([string]$root) {
    $stamp = [DateTime]::UtcNow.ToString('yyyyMMdd-HHmmss')
    # Two runs within one second must not share a backup folder.
    $backups = [IO.Path]::Combine($root, $script:BackupFolderName)
    $batchId = $stamp
    $n = 1
    while ([IO.Directory]::Exists([IO.Path]::Combine($backups, $batchId)) -or [IO.File]::Exists([IO.Path]::Combine($backups, $batchId))) {
        $n++
        $batchId = "$stamp-$n"
    }
    return $batchId
}

# Refuses a run whose downloads cannot fit on the game folder's volume, before
# anything is fetched. $held gives, for an entry, the bytes already on disk
# for it (a partial download that will be continued). DriveInfo honours the
# user's disk quota; a folder whose volume it cannot read (a network share) is
# not checked here, and a full disk then fails the download itself.
function Test-FreeSpace([string]$root, [object[]]$entries, [scriptblock]$held) {
    $needed = [long]0
    foreach ($entry in $entries) { $needed += [Math]::Max([long]0, [long]$entry.size - [long](& $held $entry)) }
    if ($needed -eq 0) { return }
    try {
        $free = ([IO.DriveInfo]::new($root)).AvailableFreeSpace
    } catch {
        Write-Log "free space: unknown for ${root}: $(Format-Failure $_)"
        return
    }
    Write-Log "free space: $needed bytes to download, $free bytes free in $root"
    if ($needed + $script:FreeSpaceMargin -gt $free) {
        throw ("Not enough free disk space in ${root}: this update needs $(Format-Size ($needed + $script:FreeSpaceMargin)) " +
            "($(Format-Size $needed) of files and $(Format-Size $script:FreeSpaceMargin) to spare), only $(Format-Size $free) is free.")
    }
}

# A batch id as New-BatchId makes it: the stamp, then "-2", "-3"... when
# earlier runs took that second.
$script:BatchIdPattern = '^([0-9]{8}-[0-9]{6})(?:-([2-9]|[1-9][0-9]{1,8}))?\z'

# Keeps the newest batches of the backup tree, this run's always among them,
# and removes older ones. Only folders named as batches are touched, and no
# link is followed: a link named as a batch is left as it is (the launcher
# makes none). Housekeeping: a failure is logged, the update stays a success.
function Remove-OldBackups([string]$root, [string]$batchId) {
    $backups = [IO.Path]::Combine($root, $script:BackupFolderName)
    try {
        $attributes = [int][System.IO.FileInfo]::new($backups).Attributes
        if ($attributes -eq -1 -or ($attributes -band [int][IO.FileAttributes]::ReparsePoint) -or
            -not ($attributes -band [int][IO.FileAttributes]::Directory)) { return }
        $batches = New-Object 'System.Collections.Generic.List[object]'
        $kept = $script:BackupsKept
        foreach ($folder in [IO.Directory]::GetDirectories($backups)) {
            $name = [IO.Path]::GetFileName($folder)
            $match = [regex]::Match($name, $script:BatchIdPattern)
            if (-not $match.Success -or ([int][System.IO.FileInfo]::new($folder).Attributes -band [int][IO.FileAttributes]::ReparsePoint)) { continue }
            if ($name -ceq $batchId) { $kept--; continue }
            $number = if ($match.Groups[2].Success) { [int]$match.Groups[2].Value } else { 1 }
            $batches.Add([pscustomobject]@{ Path = $folder; Stamp = $match.Groups[1].Value; Number = $number })
        }
        $old = @($batches | Sort-Object Stamp, Number -Descending | Select-Object -Skip ([Math]::Max(0, $kept)))
    } catch {
        Write-Log "backups: cannot list ${backups}: $(Format-Failure $_)"
        return
    }
    foreach ($batch in $old) {
        try {
            Remove-Folder $batch.Path
            Write-Log "backups: removed $($batch.Path)"
        } catch {
            Write-Log "backups: cannot remove $($batch.Path): $(Format-Failure $_)"
        }
    }
}

# Removes a folder and what it holds without following links: a link inside
# goes itself, what it points to stays.
function Remove-Folder([string]$folder) {
    foreach ($item in [IO.Directory]::GetFileSystemEntries($folder)) {
        $attributes = [int][System.IO.FileInfo]::new($item).Attributes
        $isFolder = ($attributes -band [int][IO.FileAttributes]::Directory) -ne 0
        if (($attributes -band [int][IO.FileAttributes]::ReparsePoint) -eq 0 -and $isFolder) {
            Remove-Folder $item
        } elseif ($isFolder) {
            [IO.Directory]::Delete($item)
        } else {
            # A backup keeps the replaced file's attributes; read-only ones would refuse deletion.
            if ($attributes -band [int][IO.FileAttributes]::ReadOnly) { [IO.File]::SetAttributes($item, [IO.FileAttributes]::Normal) }
            [IO.File]::Delete($item)
        }
    }
    [IO.Directory]::Delete($folder)
    [System.Windows.Forms.Application]::DoEvents()
}

$script:DownloadTempPattern = '^' + [regex]::Escape($script:DownloadTempPrefix) + '[0-9a-f]{32}\.tmp\z'

# Removes the temporary download files that earlier runs left behind (a
# failed deletion, or a process that ended mid-download) in the folders this
# run installed into. Only names of that exact form and no link. Failures are
# logged only.
function Remove-StaleDownloads([string]$root, [object[]]$entries) {
    $folders = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
    $walked = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal)
    foreach ($entry in $entries) {
        try {
            # No step of the way may have become a link since; a folder walked once stands for its other files.
            [void]$folders.Add([IO.Path]::GetDirectoryName((Safe-Entry $entry.path $root $walked)))
        } catch {
            Write-Log "left-behind downloads: $($entry.path) not looked at: $(Format-Failure $_)"
        }
    }
    foreach ($folder in $folders) {
        try {
            foreach ($file in [IO.Directory]::GetFiles($folder, $script:DownloadTempPrefix + '*.tmp')) {
                if ([IO.Path]::GetFileName($file) -cnotmatch $script:DownloadTempPattern -or
                    ([int][System.IO.FileInfo]::new($file).Attributes -band [int][IO.FileAttributes]::ReparsePoint)) { continue }
                [IO.File]::Delete($file)
                Write-Log "left-behind download removed: $file"
            }
        } catch {
            Write-Log "left-behind downloads in ${folder}: $(Format-Failure $_)"
        }
    }
}

# Up to MaxInFlight files download at once over one client (and its
# connections), while the earlier ones are verified and installed in plan
# order. The status line names the first file not yet installed; the bar
# shows the bytes received of the whole plan.
function Apply-Updates {
    if ($null -eq $script:Manifest) { throw 'Click CHECK / REPAIR before applying updates.' }
    $root = Root-Path
    # A plan lists what one folder lacks; installed into another it would
    # leave that folder incomplete and call it up to date.
    if (-not [string]::Equals($root, $script:PlanRoot, [StringComparison]::OrdinalIgnoreCase)) {
        throw 'The update plan was made for another folder. Click CHECK / REPAIR for this folder first.'
    }
    $version = $script:Manifest.version
    # A copy: a later change to the plan does not change this run.
    $entries = $script:Planned.ToArray()
    $targets = New-Object string[] $entries.Count
    $total = [long]0
    $folders = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal)
    for ($k = 0; $k -lt $entries.Count; $k++) {
        # Refused before anything is fetched; the way to the target is walked again before it is replaced.
        $targets[$k] = Safe-Entry $entries[$k].path $root $folders
        if (-not (Test-ContentAddress $entries[$k].blob $entries[$k].sha256)) { throw 'Invalid content address in patch manifest.' }
        $total += $entries[$k].size
    }
    $batchId = New-BatchId $root
    $tempFiles = New-Object string[] $entries.Count
    $partials = @{}
    for ($k = 0; $k -lt $entries.Count; $k++) {
        $tempFiles[$k] = Get-DownloadTemp $entries[$k].blob $targets[$k]
        $partials[$entries[$k].path] = [Math]::Max([long]0, (Get-PartialLength $tempFiles[$k] $entries[$k].size))
    }
    # Bytes that partial downloads already hold are not fetched again.
    Test-FreeSpace $root $entries { param($entry) $partials[$entry.path] }
    $run = New-DownloadRun $total
    $progress.Maximum = 1000
    $apply = @{ Root = $root; Top = [IO.Path]::GetFullPath($root).TrimEnd([IO.Path]::DirectorySeparatorChar); BatchId = $batchId
        Entries = $entries; Targets = $targets; Temps = $tempFiles; Run = $run
        Jobs = New-Object 'System.Collections.Generic.List[object]'; Client = New-HttpClient; Next = 0; Shown = 0; Asked = [long]0
        Stores = Get-BlobStores }
    Open-Log
    try {
        # A pass a call: the loop's work runs compiled in Step-Apply.
        while ($apply.Jobs.Count -gt 0 -or $apply.Next -lt $entries.Count) { Step-Apply $apply }
    } finally {
        # A failure or a cancel stops every download in flight; what they
        # received stays to be continued, unless it can never verify.
        foreach ($job in $apply.Jobs) {
            Close-Download $job
            # A link there goes itself; what it leads to stays.
            if ($job.Discard -and (Test-FileName $job.Temp)) { [IO.File]::Delete($job.Temp) }
        }
        $apply.Client.Dispose()
        Close-Log
    }
    $progress.Value = 0
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    $btnUpdate.Enabled = $false
    Remove-StaleDownloads $root $entries
    Remove-OldBackups $root $batchId
    Set-Status "Update completed. Client matches patch $version. Ready to play."
}

# One pass of APPLY's loop: starts downloads up to MaxInFlight, moves on
# those whose tasks have completed, installs the first once it is verified
# (or ends the run with its failure), and waits when nothing moved.
function Step-Apply($apply) {
    $jobs = $apply.Jobs
    $entries = $apply.Entries
    $run = $apply.Run
    if ($script:Cancel) {
        if ($jobs.Count -gt 0) { throw $script:UpdateCanceled }
        throw 'Canceled before next file; completed file updates remain intact.'
    }
    # Nothing new starts behind a file that has failed.
    $failing = $false
    foreach ($job in $jobs) { if ($job.Phase -eq 'failed') { $failing = $true } }
    # What the line carries in one round trip (see MaxInFlight), once per pass
    # and here, not in a function: a PowerShell call costs about 25 us, a
    # tenth of what handling a small file may take at 16 in flight.
    $lineBytes = -1
    if ($run.RoundTrip -ge 0) {
        $lineBytes = $run.RoundTrip * [Math]::Max($script:LineBytesPerSecond, $run.Received * 1000.0 / [Math]::Max(1, $run.Clock.ElapsedMilliseconds))
    }
    while ($apply.Next -lt $entries.Count -and $jobs.Count -lt $script:MaxInFlight -and -not $failing -and
            ($jobs.Count -lt $script:MinInFlight -or $apply.Asked - $run.Done -lt $lineBytes)) {
        $k = $apply.Next
        $entry = $entries[$k]
        $apply.Next = $k + 1
        $folder = [IO.Path]::GetDirectoryName($apply.Targets[$k])
        if (-not [IO.Directory]::Exists($folder)) { [void][IO.Directory]::CreateDirectory($folder) }
        $job = Start-Download $apply.Client ($apply.Stores[0] + $entry.blob) $apply.Temps[$k] $entry.size $entry.sha256 $true $entry ($k + 1) $apply.Stores
        $run.Done += $job.Held
        $apply.Asked += [long]$entry.size
        $jobs.Add($job)
    }
    $head = $jobs[0]
    if ($apply.Shown -ne $head.Index) {
        $apply.Shown = $head.Index
        $run.Line = "Downloading $($head.Index) / $($entries.Count): $($head.Entry.path)"
    }
    if ($run.Clock.ElapsedMilliseconds -ge $run.Due) { Show-DownloadStatus $run }
    $moved = $false
    foreach ($job in $jobs) {
        # Only a download whose task has completed can move. Step-Download's
        # steps, taken here: two calls fewer per file (see $lineBytes).
        if ($job.Phase -eq 'verified' -or $job.Phase -eq 'failed' -or -not $job.Pending.IsCompleted) { continue }
        $moved = $true
        try {
            if ($script:Cancel) { throw $script:UpdateCanceled }
            if ($job.Phase -eq 'headers') { Receive-Headers $job $run }
            if ($job.Phase -eq 'body' -and $job.Pending.IsCompleted) { Receive-Body $job $run }
            if ($job.Phase -eq 'copy' -and $job.Pending.IsCompleted) { Receive-Copy $job $run }
            if ($job.Phase -eq 'hash' -and $job.Pending.IsCompleted) { Complete-Verify $job }
        } catch {
            # A file fails the run only in its turn, once those before it are in place.
            if ($script:Cancel) { throw }
            Stop-Download $job $_
        }
    }
    if ($head.Phase -eq 'failed') {
        Write-Log "download $($head.Entry.path) failed after $(Format-Seconds $head.Started) s"
        throw $head.Failure
    }
    if ($head.Phase -eq 'verified') {
        if ($script:Cancel) { throw $script:UpdateCanceled }
        Install-Download $head $apply
        $jobs.RemoveAt(0)
        Close-Download $head
        # Nothing can still read into the buffer of a verified download.
        if ($null -ne $head.Buffer) { $run.Buffers.Push($head.Buffer) }
    } elseif (-not $moved) {
        Wait-Downloads $jobs
    }
}

# Puts a verified file in place in one step; the file it replaces moves into
# the backup tree, which, like the target, is never reached through a link.
function Install-Download($job, $apply) {
    $root = $apply.Root
    $batchId = $apply.BatchId
    # With mirrors, which host served the file (none did for one held whole already).
    $from = if ($job.Stores.Count -gt 1 -and $null -ne $job.Response) { ' from ' + ([Uri]$job.Store).Authority } else { '' }
    Write-Log "download $($job.Entry.path): $($job.Entry.size) bytes in $($job.Started.Elapsed.TotalSeconds.ToString('0.000', [Globalization.CultureInfo]::InvariantCulture)) s$from"
    # A link may have appeared while the download ran: the way to the target,
    # whose path the run checked as it began, is walked again (Safe-Entry's
    # form of the path, for its message).
    $target = $apply.Targets[$job.Index - 1]
    $path = $job.Entry.path.Replace('\', '/')
    Assert-NoLink $apply.Top $path.Split('/') $path
    # Only the file that was verified is put in place, never what took its name.
    if (-not (Test-FileAt $job.File $job.Temp)) {
        $job.Discard = $true
        throw "Download refused: the temporary file of $($job.Entry.path) was replaced while it downloaded; nothing installed."
    }
    $job.File.Dispose()
    $job.File = $null
    if ([IO.File]::Exists($target)) {
        $backupSegments = @($script:BackupFolderName, $batchId) + $job.Entry.path.Split('/')
        $backupPath = $backupSegments -join '/'
        Assert-NoLink $root $backupSegments $backupPath
        $backup = [IO.Path]::Combine($root, ($backupSegments -join [IO.Path]::DirectorySeparatorChar))
        $backupFolder = [IO.Path]::GetDirectoryName($backup)
        if (-not [IO.Directory]::Exists($backupFolder)) {
            [void][IO.Directory]::CreateDirectory($backupFolder)
            Assert-NoLink $root $backupSegments $backupPath
        }
        [IO.File]::Replace($job.Temp, $target, $backup, $true)
        Write-Log "backup $($job.Entry.path) to $backup"
    } else {
        [IO.File]::Move($job.Temp, $target)
    }
    Write-Log "install $($job.Entry.path)"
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

# Declares the process DPI-aware before its first window, so that Windows
# draws the window sharp at the display's scale instead of stretching a
# 96-DPI picture of it (powershell.exe declares nothing). SetProcessDPIAware
# (Vista and later; the primary display's scale) through a P/Invoke defined
# with Reflection.Emit, which costs milliseconds: Add-Type would run the C#
# compiler at every start. A failure leaves the window stretched, as before.
function Enable-DpiAwareness {
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) { return }
    try {
        $name = New-Object System.Reflection.AssemblyName 'Hollowmere.Dpi'
        $assembly = [System.Reflection.Emit.AssemblyBuilder]::DefineDynamicAssembly($name, [System.Reflection.Emit.AssemblyBuilderAccess]::Run)
        $type = $assembly.DefineDynamicModule('Hollowmere.Dpi').DefineType('Hollowmere.Dpi.User32', [System.Reflection.TypeAttributes]'Public, Abstract, Sealed')
        [void]$type.DefinePInvokeMethod('SetProcessDPIAware', 'user32.dll',
            [System.Reflection.MethodAttributes]'Public, Static, PinvokeImpl', [System.Reflection.CallingConventions]::Standard,
            [bool], [type[]]@(), [System.Runtime.InteropServices.CallingConvention]::Winapi, [System.Runtime.InteropServices.CharSet]::Auto)
        [void]$type.CreateType()::SetProcessDPIAware()
    } catch {
        Write-Log "display scaling: not declared: $(Format-Failure $_)"
    }
}

# The layout below is in pixels at 96 DPI (100 %); at the display's scale
# every place and size grows by the same factor. Fonts are in points, which
# Windows draws at the display's DPI by itself.
function Get-DisplayScale {
    $graphics = [System.Drawing.Graphics]::FromHwnd([IntPtr]::Zero)
    try { return [double]$graphics.DpiX / 96 } finally { $graphics.Dispose() }
}

function New-ScaledPoint([int]$x, [int]$y) {
    return New-Object System.Drawing.Point([int][Math]::Round($x * $script:Scale), [int][Math]::Round($y * $script:Scale))
}

function New-ScaledSize([int]$w, [int]$h) {
    return New-Object System.Drawing.Size([int][Math]::Round($w * $script:Scale), [int][Math]::Round($h * $script:Scale))
}

function Add-Label([string]$text, [int]$x, [int]$y, [int]$w, [int]$h, [single]$size, [System.Drawing.Color]$color, [bool]$bold = $false) {
    $label = New-Object System.Windows.Forms.Label
    $label.Text = $text
    $label.Location = New-ScaledPoint $x $y
    $label.Size = New-ScaledSize $w $h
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
    $button.Location = New-ScaledPoint $x $y
    $button.Size = New-ScaledSize $w $h
    $button.FlatStyle = [System.Windows.Forms.FlatStyle]::Flat
    $button.FlatAppearance.BorderSize = 1
    if ($gold) {
        $button.Tag = @{ Back = $script:Gold; Fore = $script:Dark }
    } else {
        $button.Tag = @{ Back = $script:Accent; Fore = $script:Ink }
    }
    Set-ButtonLook $button
    $button.Add_EnabledChanged({ Set-ButtonLook $this })
    $button.Font = New-Object System.Drawing.Font('Segoe UI', [single]9, [System.Drawing.FontStyle]::Bold)
    $button.Add_Click($action)
    $window.Controls.Add($button)
    return $button
}

# A flat button keeps its colours when disabled, and a gold PLAY looked
# clickable while an action ran: disabled, a button takes the panel's colour
# and muted text; enabled, its own colours (kept in Tag).
function Set-ButtonLook($button) {
    if ($button.Enabled) {
        $button.BackColor = $button.Tag.Back
        $button.ForeColor = $button.Tag.Fore
    } else {
        $button.BackColor = $script:Panel
        $button.ForeColor = $script:Muted
    }
}

function Choose-Folder {
    $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
    try {
        $dialog.Description = 'Select the root VESK 4.8 game folder'
        if ($dialog.ShowDialog($window) -ne [System.Windows.Forms.DialogResult]::OK) { return }
        # The plan goes below, once the choice is saved.
        $script:Choosing = $true
        try { $txtPath.Text = $dialog.SelectedPath } finally { $script:Choosing = $false }
    } finally {
        $dialog.Dispose()
    }
    # The box already shows the new folder: drop the old plan even when the save fails.
    $failure = $null
    try { Save-Settings } catch { $failure = Get-FailureText $_.Exception; Write-Log "BROWSE: settings not saved: $(Format-Failure $_)" }
    Clear-Plan
    if ($null -ne $failure) { Show-Failure $failure }
}

# A plan and a manifest belong to the folder they were checked for.
function Clear-Plan {
    $script:Manifest = $null
    $script:PlanRoot = $null
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    $lblVersion.Text = 'GAME PATCH: NOT CHECKED'
    $btnUpdate.Enabled = $false
}

function Open-Page([string]$path) {
    try {
        Start-Process ($script:HostBase + $path)
    } catch {
        Write-Log "page $path not opened: $(Format-Failure $_)"
        Show-Failure $_.Exception.Message
    }
}

Enable-DpiAwareness
$script:Scale = Get-DisplayScale
if ($script:Scale -ne 1) { Write-Log "display scaling: $([int][Math]::Round($script:Scale * 100)) %" }

$window = New-Object System.Windows.Forms.Form
$window.Text = 'HOLLOWMERE 4.8  |  LAUNCHER'
$window.Size = New-ScaledSize 890 570
$window.MinimumSize = New-ScaledSize 760 530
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
$divider.Location = New-ScaledPoint 46 142
$divider.Size = New-ScaledSize 786 2
$divider.BackColor = $script:Gold
$window.Controls.Add($divider)

[void](Add-Label 'GAME INSTALLATION FOLDER' 50 167 740 20 10 $script:Gold $true)

$txtPath = New-Object System.Windows.Forms.TextBox
$txtPath.Name = 'txtPath'
$txtPath.Location = New-ScaledPoint 50 194
# A single-line box sizes itself to its font unless told not to; the layout wants 29.
$txtPath.AutoSize = $false
$txtPath.Size = New-ScaledSize 649 29
$txtPath.BackColor = $script:Panel
$txtPath.ForeColor = $script:Ink
$txtPath.BorderStyle = [System.Windows.Forms.BorderStyle]::FixedSingle
# Screen readers name the box and the bar by what their labels say.
$txtPath.AccessibleName = 'Game installation folder'
$window.Controls.Add($txtPath)

$btnBrowse = Add-Button 'BROWSE' 711 192 117 33 { Choose-Folder }
$btnBrowse.Name = 'btnBrowse'

$chkLan = New-Object System.Windows.Forms.CheckBox
$chkLan.Name = 'chkLan'
$chkLan.Text = "Use LAN server ($($script:LanServer)) instead of public hostname"
$chkLan.Location = New-ScaledPoint 50 245
$chkLan.Size = New-ScaledSize 760 28
$chkLan.ForeColor = $script:Muted
$chkLan.Checked = $false
$window.Controls.Add($chkLan)

$lblVersion = Add-Label 'GAME PATCH: NOT CHECKED' 50 294 770 27 12 $script:Gold $true
$lblVersion.Name = 'lblVersion'
$lblStatus = Add-Label 'Choose your game directory and click CHECK / REPAIR.' 50 334 760 39 10 $script:Muted
$lblStatus.Name = 'lblStatus'

$progress = New-Object System.Windows.Forms.ProgressBar
$progress.Name = 'progress'
$progress.Location = New-ScaledPoint 50 386
$progress.Size = New-ScaledSize 778 12
$progress.Minimum = 0
$progress.Maximum = 1000
$progress.Value = 0
$progress.AccessibleName = 'Progress'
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
# Two lines high: at this width the text wraps, and one line would cut it off.
[void](Add-Label "Launcher $($script:CurrentVersion)  •  Files verified with SHA-256  •  Launcher closes when game starts" 475 485 370 30 8 $script:Muted)

# Tab order follows creation order, which is reading order (rows top to
# bottom, left to right), so the path box takes the focus first.
$tabIndex = 0
foreach ($control in $window.Controls) { $control.TabIndex = $tabIndex; $tabIndex++ }

Restore-Settings

# Typing another folder drops the plan, as BROWSE does.
$script:Choosing = $false
$txtPath.Add_TextChanged({ if (-not $script:Choosing) { Clear-Plan } })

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
