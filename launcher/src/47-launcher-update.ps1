# ---------------------------------------------------------------------------
# Launcher self-update (launcher/src/47-launcher-update.ps1)
# The manifest's `launcher` member names the exe players should run. A
# launcher built with pinned keys downloads a different one beside its own
# exe as <stem>.<sha256>.exe; the exe (the bootstrap) puts it in place at the
# next start and reports what happened in HOLLOWMERE_LAUNCHER_EVENT. This
# script never renames or replaces an exe itself.
# Owns: LauncherExe (the exe this script runs from, or $null), LauncherNote
# (a line CHECK adds to its status), ExitCode (set when the launcher closes to
# restart), ResumeCheck (set at start when this session is the launcher a
# required restart put in place mid-CHECK: the window checks again once it
# shows), and %APPDATA%\Hollowmere\launcher-update.json (failed attempts, the
# builds never to try again, and the check a required restart interrupted).
# ---------------------------------------------------------------------------

# What a launcher member may hold (the same numbers in publisher/src/limits.hpp):
# the exe's size (today's is about 1 MB), its version's length (printable
# ASCII: it goes into the User-Agent), and how many pinned keys it lists.
$script:MaxLauncherBytes = 67108864
$script:MaxLauncherVersion = 32
$script:MaxLauncherKeys = 8
# The host exit code that asks the exe to start the staged launcher now
# (Windows' "restart required").
$script:RestartExitCode = 3010
# A start the staged exe failed this often (antivirus, app control) marks its
# build as never to try again.
$script:MaxLauncherStarts = 2
$script:LauncherStateFile = Join-Path $script:ConfigDir 'launcher-update.json'
$script:LauncherNote = ''
$script:ExitCode = $null
$script:ResumeCheck = $false
# The exe's full path, passed by the bootstrap; a script started any other way
# has no exe to replace.
$script:LauncherExe = $null
if ($env:HOLLOWMERE_LAUNCHER_EXE -and [IO.Path]::IsPathRooted($env:HOLLOWMERE_LAUNCHER_EXE) -and
    $env:HOLLOWMERE_LAUNCHER_EXE -match '\.exe\z') {
    $script:LauncherExe = $env:HOLLOWMERE_LAUNCHER_EXE
}

# The reasons a launcher member is ignored, in the words of the publisher's
# problem lines (publisher/src/manifest.hpp); tests/manifest-cases.json holds
# both to one table.
$script:LauncherMemberProblems = @{
    NotObject = "'launcher' is not an object"
    Version   = "'launcher.version' is not a printable text of 1 to $($script:MaxLauncherVersion) characters"
    Size      = "'launcher.size' is not a whole number of bytes from 1 to $($script:MaxLauncherBytes / 1MB) MiB"
    Sha       = "'launcher.sha256' is not 64 lower-case hexadecimal digits"
    Blob      = "'launcher.blob' is not the digest followed by .bin"
    Required  = "'launcher.required' is not true or false"
    Keys      = "'launcher.keys' is not a list of 1 to $($script:MaxLauncherKeys) distinct key fingerprints (64 lower-case hexadecimal digits each)"
}

# The first rule a launcher member breaks, or $null.
function Get-LauncherMemberProblem($member) {
    $problems = $script:LauncherMemberProblems
    if ($member -isnot [System.Management.Automation.PSCustomObject]) { return $problems.NotObject }
    $version = $member.version
    if ($version -isnot [string] -or $version.Length -gt $script:MaxLauncherVersion -or $version -cnotmatch '^[\x20-\x7E]+\z') {
        return $problems.Version
    }
    $size = $member.size
    if (-not (($size -is [int] -or $size -is [long]) -and $size -ge 1 -and $size -le $script:MaxLauncherBytes)) { return $problems.Size }
    $sha = $member.sha256
    if ($sha -isnot [string] -or $sha -cnotmatch '^[a-f0-9]{64}\z') { return $problems.Sha }
    if ($member.blob -isnot [string] -or $member.blob -cne "$sha.bin") { return $problems.Blob }
    if ($null -ne $member.required -and $member.required -isnot [bool]) { return $problems.Required }
    $keys = $member.keys
    if ($keys -isnot [array] -or $keys.Count -lt 1 -or $keys.Count -gt $script:MaxLauncherKeys) { return $problems.Keys }
    $seen = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal)
    foreach ($key in $keys) {
        if ($key -isnot [string] -or $key -cnotmatch '^[a-f0-9]{64}\z' -or -not $seen.Add($key)) { return $problems.Keys }
    }
    return $null
}

# The SHA-256 of a key's DER form (base64, as stamped), 64 lower-case hex:
# how a manifest names a key.
function Get-KeyFingerprint([string]$key) {
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try {
        return [BitConverter]::ToString($sha.ComputeHash([Convert]::FromBase64String($key))).Replace('-', '').ToLowerInvariant()
    } finally {
        $sha.Dispose()
    }
}

function Get-FileSha256([string]$path) {
    $sha = [System.Security.Cryptography.SHA256]::Create()
    $stream = [IO.File]::OpenRead($path)
    try {
        return [BitConverter]::ToString($sha.ComputeHash($stream)).Replace('-', '').ToLowerInvariant()
    } finally {
        $stream.Dispose()
        $sha.Dispose()
    }
}

# The names beside the exe: a staged launcher <stem>.<sha>.exe, one the
# bootstrap could not start <stem>.<sha>.failed.
function Get-StagedPath([string]$sha, [string]$suffix = '.exe') {
    $folder = [IO.Path]::GetDirectoryName($script:LauncherExe)
    return [IO.Path]::Combine($folder, [IO.Path]::GetFileNameWithoutExtension($script:LauncherExe) + ".$sha$suffix")
}

# Staged launchers other than $keep's: a manifest that no longer names them
# would otherwise have the exe put them in place at its next start.
function Remove-StagedLaunchers([string]$keep = '') {
    if (-not $script:LauncherExe) { return }
    $folder = [IO.Path]::GetDirectoryName($script:LauncherExe)
    $stem = [IO.Path]::GetFileNameWithoutExtension($script:LauncherExe)
    try {
        foreach ($file in [IO.Directory]::GetFiles($folder, "$stem.*.exe")) {
            $name = [IO.Path]::GetFileName($file)
            if ($name.Length -ne $stem.Length + 69) { continue }
            $sha = $name.Substring($stem.Length + 1, 64)
            if ($sha -cnotmatch '^[a-f0-9]{64}\z' -or $sha -eq $keep) { continue }
            [IO.File]::Delete($file)
            Write-Log "launcher: removed $name, which the manifest no longer names"
        }
    } catch {
        Write-Log "launcher: staged launchers not cleaned up: $(Format-Failure $_)"
    }
}

# launcher-update.json: Attempts (SHA-256 -> failed starts), Bad
# (SHA-256 -> why it is never tried again) and Resume (the check a required
# restart interrupted: @{ Sha = the launcher it restarts into; Folder = the
# box's text }, or $null). A missing or damaged file is an empty record.
function Read-LauncherState {
    $state = @{ Attempts = @{}; Bad = @{}; Resume = $null }
    if (-not [IO.File]::Exists($script:LauncherStateFile)) { return $state }
    try {
        $data = ConvertFrom-JsonObject ([IO.File]::ReadAllText($script:LauncherStateFile))
        if ($null -eq $data) { throw 'The record is not a JSON object.' }
        if ($data.attempts -is [System.Management.Automation.PSCustomObject]) {
            foreach ($entry in $data.attempts.PSObject.Properties) { $state.Attempts[$entry.Name] = [int]$entry.Value }
        }
        if ($data.bad -is [System.Management.Automation.PSCustomObject]) {
            foreach ($entry in $data.bad.PSObject.Properties) { $state.Bad[$entry.Name] = [string]$entry.Value }
        }
        if ($data.resume -is [System.Management.Automation.PSCustomObject] -and [string]$data.resume.sha -cmatch '^[a-f0-9]{64}\z') {
            $state.Resume = @{ Sha = [string]$data.resume.sha; Folder = [string]$data.resume.folder }
        }
    } catch {
        Write-Log "launcher: the record of launcher updates cannot be read, taken as empty: $(Format-Failure $_)"
    }
    return $state
}

function Save-LauncherState($state) {
    if (-not [IO.Directory]::Exists($script:ConfigDir)) { [void][IO.Directory]::CreateDirectory($script:ConfigDir) }
    $record = [ordered]@{ attempts = $state.Attempts; bad = $state.Bad }
    if ($null -ne $state.Resume) { $record.resume = [ordered]@{ sha = $state.Resume.Sha; folder = $state.Resume.Folder } }
    $text = ConvertTo-Json -InputObject $record -Depth 3
    Write-FileSwapped $script:LauncherStateFile ($text + "`r`n")
}

# HOLLOWMERE_LAUNCHER_EVENT, once at start: what the exe did with a staged
# launcher. Logged, recorded (a build that was rolled back, or could not be
# started MaxLauncherStarts times, is never tried again) and told to the player.
# A check a required restart interrupted is resumed only by the launcher it
# restarted into, in its first session; any other start forgets it.
function Receive-LauncherEvent {
    $line = [string]$env:HOLLOWMERE_LAUNCHER_EVENT
    $state = Read-LauncherState
    $resume = $state.Resume
    $state.Resume = $null
    if (-not $line) {
        if ($null -ne $resume) { Save-LauncherStateLogged $state }
        return
    }
    Write-Log "launcher: event from the exe: $line"
    $words = $line.Trim() -split ' '
    $sha = if ($words.Count -gt 1 -and $words[1] -cmatch '^[a-f0-9]{64}\z') { $words[1] } else { $null }
    $code = if ($words.Count -gt 2) { $words[2] } else { '' }
    $message = $null
    switch -CaseSensitive ($words[0]) {
        'updated' {
            $sha = if ($words.Count -gt 2 -and $words[2] -cmatch '^[a-f0-9]{64}\z') { $words[2] } else { $null }
            $message = "Launcher updated to $($script:CurrentVersion)."
            if ($null -ne $sha -and $null -ne $resume -and $resume.Sha -ceq $sha) {
                # The player clicked CHECK / REPAIR and the patch needed this launcher: check again.
                Write-Log "launcher: checking again for $($resume.Folder), as asked before the restart"
                $txtPath.Text = $resume.Folder
                $script:ResumeCheck = $true
                $message = "Launcher updated to $($script:CurrentVersion). Checking again..."
            }
        }
        'rolled-back' {
            if ($sha) { $state.Bad[$sha] = "its first start ended with status $code" }
            $message = "The new launcher failed on its first start (status $code); the previous launcher was put back and that build will not be tried again."
        }
        'start-failed' {
            if ($sha) {
                $state.Attempts[$sha] = 1 + [int]$state.Attempts[$sha]
                if ($state.Attempts[$sha] -ge $script:MaxLauncherStarts) { $state.Bad[$sha] = "Windows refused to start it (error $code)" }
            }
            $again = if ($sha -and $state.Bad.ContainsKey($sha)) { 'It will not be tried again.' } else { 'CHECK / REPAIR tries it once more.' }
            $message = "The new launcher could not be started (Windows error $code; antivirus or an app control policy may block it); this launcher keeps running. $again"
        }
        'promote-failed' {
            $message = "The new launcher could not take the place of the old one (Windows error $code), perhaps because another launcher was still open; it finishes at the next start."
        }
        'staged-damaged' {
            $message = 'A downloaded launcher update was damaged and was removed; CHECK / REPAIR downloads it again.'
        }
    }
    if ($null -ne $sha -and $words[0] -ceq 'updated') { $state.Attempts.Remove($sha) }
    if ($null -ne $sha -and $script:LauncherExe) {
        $failed = Get-StagedPath $sha '.failed'
        if ([IO.File]::Exists($failed)) {
            try { [IO.File]::Delete($failed); Write-Log "launcher: removed $([IO.Path]::GetFileName($failed))" }
            catch { Write-Log "launcher: $([IO.Path]::GetFileName($failed)) not removed: $(Format-Failure $_)" }
        }
    }
    Save-LauncherStateLogged $state
    if ($null -ne $message) { Set-Status $message }
}

function Save-LauncherStateLogged($state) {
    try { Save-LauncherState $state } catch { Write-Log "launcher: the record of launcher updates not saved: $(Format-Failure $_)" }
}

# Before a required restart: what the player's check was for outlives this
# session. The folder in the box is saved as a check saves it (an installed
# game: the rules of Open-CheckFolder), and the record names the launcher the
# exe starts next and the box's text, so that launcher checks again at once.
function Save-InterruptedCheck($member) {
    try {
        if ((Get-GameFolder).State -eq 'Installed') { Save-Settings }
    } catch {
        Write-Log "launcher: the folder in the box is not saved before the restart: $(Format-Failure $_)"
    }
    $state = Read-LauncherState
    $state.Resume = @{ Sha = $member.sha256; Folder = [string]$txtPath.Text }
    Save-LauncherStateLogged $state
}

# The launcher step of CHECK, after the manifest's signature, serial and
# expiry and before anything about the game folder, so that a launcher with
# no folder chosen, or too old for the rest of the manifest, can still
# replace itself. A launcher that differs from this exe (by SHA-256, not
# version: a rollback is a launcher too) is downloaded beside it. Returns
# $true when the launcher must restart now (a required launcher was
# staged); a required launcher that cannot be staged ends the check.
function Step-LauncherUpdate($document) {
    $member = $document.launcher
    if ($null -eq $member) {
        Remove-StagedLaunchers
        return $false
    }
    $problem = Get-LauncherMemberProblem $member
    if ($null -ne $problem) {
        Write-Log "launcher: the manifest's launcher member is ignored: $problem"
        return $false
    }
    $version = $member.version
    $required = $member.required -eq $true
    Write-Log "launcher: the manifest names launcher $version ($($member.sha256), $($member.size) bytes$(if ($required) { ', required' }))"
    if ($script:ManifestKeys.Count -eq 0) {
        # Whoever breaks into the host could otherwise plant a launcher that
        # outlives the clean-up.
        Write-Log "launcher: launcher $version is available, not applied: this launcher takes unsigned manifests"
        return $false
    }
    $revoked = @($script:RevokedKeys | ForEach-Object { Get-KeyFingerprint $_ })
    foreach ($key in $member.keys) {
        if ($revoked -contains $key) {
            return (Skip-LauncherUpdate $member "Launcher $version is refused: it trusts a signing key that was withdrawn.")
        }
    }
    if (-not $script:LauncherExe) {
        Write-Log "launcher: launcher $version not applied: this launcher was not started from its exe"
        return $false
    }
    if ((Get-FileSha256 $script:LauncherExe) -eq $member.sha256) {
        Write-Log "launcher: launcher $version is the one running"
        Remove-StagedLaunchers
        return $false
    }
    $state = Read-LauncherState
    if ($state.Bad.ContainsKey($member.sha256)) {
        # Only another build ends this: trying it again would loop.
        return (Skip-LauncherUpdate $member "Launcher $version could not run on this PC ($($state.Bad[$member.sha256])); download the launcher again from $($script:HostBase).")
    }
    Remove-StagedLaunchers $member.sha256
    $staged = Get-StagedPath $member.sha256
    if ([IO.File]::Exists($staged) -and ([IO.FileInfo]$staged).Length -eq $member.size) {
        Write-Log "launcher: launcher $version is staged already as $([IO.Path]::GetFileName($staged))"
    } else {
        $folder = [IO.Path]::GetDirectoryName($script:LauncherExe)
        if (-not (Test-FolderWritable $folder)) {
            return (Skip-LauncherUpdate $member "Launcher $version is available, but $folder cannot be written without administrator rights. Move $([IO.Path]::GetFileName($script:LauncherExe)) to a folder of yours, or download it from $($script:HostBase).")
        }
        try {
            Receive-Launcher $member $staged
        } catch {
            Write-Log "launcher: launcher $version not downloaded: $(Format-Failure $_)"
            if ($script:Cancel) { throw $script:CheckCanceled }
            return (Skip-LauncherUpdate $member "Launcher $version could not be downloaded: $(Get-FailureText $_.Exception)")
        }
        Write-Log "launcher: launcher $version staged as $([IO.Path]::GetFileName($staged))"
    }
    if ($required) {
        [void][System.Windows.Forms.MessageBox]::Show("This patch needs launcher $version. The launcher restarts now.", 'Hollowmere Launcher',
            [System.Windows.Forms.MessageBoxButtons]::OK, [System.Windows.Forms.MessageBoxIcon]::Information)
        Set-Status "Launcher $version is ready; restarting..."
        Save-InterruptedCheck $member
        $script:ExitCode = $script:RestartExitCode
        return $true
    }
    $script:LauncherNote = "Launcher $version is ready; it starts the next time you open the launcher."
    return $false
}

# A launcher update that cannot be had: a note after CHECK's status, and for
# a required one the end of the check, as the patch needs that launcher.
function Skip-LauncherUpdate($member, [string]$text) {
    Write-Log "launcher: $text"
    if ($member.required -eq $true) { Deny-Manifest "This patch needs a newer launcher. $text" }
    $script:LauncherNote = $text
    return $false
}

# Whether a file can be made in $folder: the only sure test (ACLs, a
# read-only share, Program Files without elevation, which this launcher never asks for).
function Test-FolderWritable([string]$folder) {
    $probe = [IO.Path]::Combine($folder, '.hm-write-probe-' + [Guid]::NewGuid().ToString('N') + '.tmp')
    try {
        [IO.File]::WriteAllBytes($probe, [byte[]]@())
        [IO.File]::Delete($probe)
        return $true
    } catch {
        Write-Log "launcher: $folder cannot be written: $(Format-Failure $_)"
        return $false
    }
}

# The launcher blob, verified, into its temporary name beside the exe (the
# same volume, so the rename is one step; a partial one from an earlier
# CHECK is continued, from the next file store host when one fails), then
# renamed to its staged name.
function Receive-Launcher($member, [string]$staged) {
    $temp = Get-DownloadTemp $member.blob $staged
    Set-Status "Downloading launcher $($member.version)..."
    $entry = @{ path = [IO.Path]::GetFileName($staged); blob = $member.blob; size = [long]$member.size; sha256 = $member.sha256 }
    $set = New-DownloadSet (New-HttpClient) (New-DownloadRun $entry.size $false) @($entry) @($temp) (Get-BlobStores)
    $set.Resume = $true
    $progress.Maximum = 1000
    try {
        while ($set.Jobs.Count -gt 0 -or $set.Next -lt $set.Entries.Count) { Step-Downloads $set }
    } finally {
        # A partial download stays for the next CHECK; one that can never verify goes.
        Close-DownloadSet $set $true
        $progress.Value = 0
    }
    if ([IO.File]::Exists($staged)) { [IO.File]::Delete($staged) }
    [IO.File]::Move($temp, $staged)
}
