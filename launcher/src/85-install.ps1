# ---------------------------------------------------------------------------
# First install into an empty or new folder (launcher/src/85-install.ps1)
# ---------------------------------------------------------------------------
#
# State owned: Installing, true while the plan is an install (CHECK found no
# game in the folder; APPLY UPDATES then reads INSTALL), and the install-state
# file in the game folder, which marks an install not yet finished.
#
# A folder is a game folder only once bin64\vesk.bin is in it, and every plan
# installs that file last, so a folder that has it holds every other file of
# its release: an install cut short can never be taken for a finished one.

$script:Installing = $false
# Marks an install of ours that is not finished yet; removed once the client
# file is in place. Holds the release and when the install began, for people.
$script:InstallStateName = '.hollowmere-install.json'
# The subfolder proposed when the chosen folder holds other things.
$script:InstallFolderName = 'Vesk48'
# Names that do not make a folder "other things": the launcher's own, and
# those Explorer leaves in any folder it has shown.
$script:OwnNames = @('HollowmereLauncher.exe', $script:InstallStateName, $script:BackupFolderName, 'desktop.ini', 'Thumbs.db')
# Windows PowerShell 5.1 declares no long-path awareness, so Windows' classic
# limits hold for every file it writes: a full path of at most 259 characters
# (MAX_PATH less its terminating NUL), a folder of at most 247 (room for an
# 8.3 name below it).
$script:MaxFullPath = 259
$script:MaxFolderPath = 247
# A temporary download's name beside its target: prefix, 32 hex digits, ".tmp".
$script:DownloadTempNameLength = $script:DownloadTempPrefix.Length + 36
# FAT32 keeps a file's size in 32 bits.
$script:Fat32MaxFileBytes = 4294967295

$script:InstallDeclined = 'Installation not started; nothing was written. Click INSTALL when you are ready.'

# A place to install the game that needs no administrator rights.
function Get-SuggestedFolder {
    $local = $env:LOCALAPPDATA
    if ([string]::IsNullOrEmpty($local)) { $local = [Environment]::GetFolderPath([Environment+SpecialFolder]::LocalApplicationData) }
    return [IO.Path]::Combine($local, 'Programs', 'Hollowmere', $script:InstallFolderName)
}

# The Program Files folders, where only administrators may write.
function Get-ProgramFolders {
    $folders = @()
    foreach ($name in 'ProgramFiles', 'ProgramFiles(x86)', 'ProgramW6432') {
        $value = [Environment]::GetEnvironmentVariable($name)
        if (-not [string]::IsNullOrWhiteSpace($value)) { $folders += $value.TrimEnd([IO.Path]::DirectorySeparatorChar) }
    }
    return $folders
}

# True when $path is a full path: on Windows a drive and its root, or a UNC
# path; "D:x" and "\x" depend on the current folder of a drive.
function Test-FullPath([string]$path) {
    try { $root = [IO.Path]::GetPathRoot($path) } catch { return $false }
    if ([string]::IsNullOrEmpty($root)) { return $false }
    if ([IO.Path]::DirectorySeparatorChar -eq [IO.Path]::VolumeSeparatorChar) { return $true }
    return $root.StartsWith('\\') -or ($root.Length -ge 3 -and $root.EndsWith([string][IO.Path]::DirectorySeparatorChar))
}

# What the folder in the path box is to the launcher, as @{ Root; State }:
#   Installed  bin64\vesk.bin is in it (Root-Path's rule, unchanged);
#   Partial    an install of ours not finished: the install-state file, no client;
#   Empty      missing, or holding only names of OwnNames;
#   Foreign    anything else.
# A folder that could hold no install raises, before anything is written.
function Get-GameFolder {
    $text = Get-BoxPath
    if ($text -eq '') { throw 'Select an existing VESK game directory first.' }
    if ([IO.Directory]::Exists($text)) {
        $full = [IO.Path]::GetFullPath($text)
        if ([IO.File]::Exists([IO.Path]::Combine($full, $script:ClientMarker))) { return @{ Root = $full; State = 'Installed' } }
    }
    # An install goes only where the player said: never below whatever folder
    # the launcher happened to start in.
    if (-not (Test-FullPath $text)) {
        throw "Type the full path of the game folder, for example $(Get-SuggestedFolder)."
    }
    try { $root = [IO.Path]::GetFullPath($text) } catch { throw "$text is not a folder path Windows can use." }
    Assert-InstallPlace $root
    if (-not [IO.Directory]::Exists($root)) { return @{ Root = $root; State = 'Empty' } }
    if ([IO.File]::Exists([IO.Path]::Combine($root, $script:InstallStateName))) { return @{ Root = $root; State = 'Partial' } }
    foreach ($item in [IO.Directory]::EnumerateFileSystemEntries($root)) {
        $name = [IO.Path]::GetFileName($item)
        $own = $false
        foreach ($known in $script:OwnNames) { if ([string]::Equals($name, $known, [StringComparison]::OrdinalIgnoreCase)) { $own = $true } }
        if (-not $own) { return @{ Root = $root; State = 'Foreign' } }
    }
    return @{ Root = $root; State = 'Empty' }
}

# Refuses a place no install may go: under Program Files, a file or a link
# where the folder should be, a file on the way to it.
function Assert-InstallPlace([string]$root) {
    foreach ($programs in Get-ProgramFolders) {
        if ([string]::Equals($root, $programs, [StringComparison]::OrdinalIgnoreCase) -or
            $root.StartsWith($programs + [IO.Path]::DirectorySeparatorChar, [StringComparison]::OrdinalIgnoreCase)) {
            throw ("$root is under $programs, where Windows lets only administrators make changes; the launcher runs without " +
                "administrator rights and could neither install nor update the game there. Choose another folder, for example $(Get-SuggestedFolder).")
        }
    }
    $attributes = [int][System.IO.FileInfo]::new($root).Attributes
    if ($attributes -ne -1 -and ($attributes -band [int][IO.FileAttributes]::ReparsePoint)) {
        throw "$root is a link or junction to another folder. Choose the folder itself: the launcher installs only into a plain folder, never through a link."
    }
    if ($attributes -ne -1 -and -not ($attributes -band [int][IO.FileAttributes]::Directory)) {
        throw "$root is a file, not a folder. Choose another folder."
    }
    $place = Get-ExistingFolder $root
    if ($null -ne $place -and -not [IO.Directory]::Exists($place)) {
        throw "$place is a file, so no folder can be made inside it. Choose another folder."
    }
}

# The nearest of $root and its parents that exists (a folder or a file), or
# $null when not even its drive is there.
function Get-ExistingFolder([string]$root) {
    for ($step = $root; -not [string]::IsNullOrEmpty($step); $step = [IO.Path]::GetDirectoryName($step)) {
        if ([int][System.IO.FileInfo]::new($step).Attributes -ne -1) { return $step }
    }
    return $null
}

# Sets whether the plan is an install, and what APPLY UPDATES reads.
function Set-InstallMode([bool]$installing) {
    $script:Installing = $installing
    $btnUpdate.Text = if ($installing) { 'INSTALL' } else { 'APPLY UPDATES' }
}

# CHECK's folder: a game folder as ever (the settings are saved), or one to
# install into (nothing is saved or made until the player confirms INSTALL).
# A folder of other things is never filled: the subfolder proposed instead
# goes into the box, and the check stops.
function Open-CheckFolder {
    $folder = Get-GameFolder
    if ($folder.State -eq 'Foreign') {
        $proposed = [IO.Path]::Combine($folder.Root, $script:InstallFolderName)
        $txtPath.Text = $proposed
        throw ("$($folder.Root) holds other files and no VESK game (bin64\vesk.bin), so the launcher will not install into it. " +
            "Proposed instead: $proposed, now in the box; click CHECK / REPAIR to check it. If your game is elsewhere, choose its folder.")
    }
    Set-InstallMode ($folder.State -ne 'Installed')
    if ($folder.State -eq 'Installed') { Save-Settings }
    return $folder.Root
}

# Every plan installs the client file last (see the banner of this section).
function Move-ClientLast($planned) {
    $client = $script:ClientMarker.Replace('\', '/')
    for ($k = 0; $k -lt $planned.Count - 1; $k++) {
        if ([string]::Equals($planned[$k].path, $client, [StringComparison]::OrdinalIgnoreCase)) {
            $entry = $planned[$k]
            $planned.RemoveAt($k)
            $planned.Add($entry)
            return
        }
    }
}

# The volume that holds $place: @{ Name; Free; Format }, or $null where it
# cannot be read (a network share): the download then finds a full disk itself.
function Get-InstallVolume([string]$place) {
    try {
        $drive = [IO.DriveInfo]::new($place)
        return @{ Name = $drive.Name.TrimEnd([IO.Path]::DirectorySeparatorChar); Free = $drive.AvailableFreeSpace; Format = $drive.DriveFormat }
    } catch {
        Write-Log "install: volume of $place unknown: $(Format-Failure $_)"
        return $null
    }
}

# The bytes an install plan still has to fetch: partial downloads count as held.
function Get-InstallNeeds($entries, [bool]$partial) {
    $size = [long]0
    $held = [long]0
    foreach ($entry in $entries) {
        $size += $entry.size
        # A folder that was empty holds no partial download; its files are not looked for.
        if ($partial) {
            $temp = Get-DownloadTemp $entry.blob $entry.target
            $held += [Math]::Max([long]0, (Get-PartialLength $temp $entry.size))
        }
    }
    return @{ Files = $entries.Count; Size = $size; Needed = $size - $held }
}

function Format-Count([long]$count) { return $count.ToString('N0', [Globalization.CultureInfo]::InvariantCulture) }

# "; 120.5 GB free on D:" or nothing when the volume cannot be read.
function Format-FreeOn($volume) {
    if ($null -eq $volume) { return '' }
    return "; $(Format-Size $volume.Free) free on $($volume.Name)"
}

# CHECK's result for an install: what it takes, in the banner and the status
# line. A release without the client file cannot be installed at all.
function Show-InstallPlan($document, [string]$root) {
    $client = $script:ClientMarker.Replace('\', '/')
    $last = if ($script:Planned.Count -gt 0) { $script:Planned[$script:Planned.Count - 1].path } else { '' }
    if (-not [string]::Equals($last, $client, [StringComparison]::OrdinalIgnoreCase)) {
        $script:Planned = New-Object 'System.Collections.Generic.List[object]'
        throw "The published patch $($document.version) has no bin64\vesk.bin, so the game cannot be installed from it. Try again later."
    }
    $partial = [IO.File]::Exists([IO.Path]::Combine($root, $script:InstallStateName))
    $needs = Get-InstallNeeds $script:Planned $partial
    $free = Format-FreeOn (Get-InstallVolume (Get-ExistingFolder $root))
    $files = "$(Format-Count $needs.Files) files"
    if ($partial) {
        $lblVersion.Text = "GAME PATCH: $($document.version)    |    INSTALL INCOMPLETE: $($files.ToUpperInvariant()), $(Format-Size $needs.Needed) LEFT"
        Set-Status "The installation here is unfinished: $files, $(Format-Size $needs.Needed) left to download$free. Click INSTALL to continue."
    } else {
        $lblVersion.Text = "GAME PATCH: $($document.version)    |    NOT INSTALLED: $($files.ToUpperInvariant()), $(Format-Size $needs.Needed)"
        Set-Status "The game is not installed here: $files, $(Format-Size $needs.Needed) to download$free. Click INSTALL."
    }
    Write-Log "check: install into $root, $($needs.Files) files, $($needs.Size) bytes, $($needs.Needed) bytes to download"
}

# APPLY's start: the client file last in the plan, also in one kept from a
# check that stopped early; the folder, a game folder as ever or, for an
# install, the folder the check found without a game, which must still be
# one. An install takes only a plan of the whole manifest: one that stopped
# early would put the client file in with files still missing.
function Open-ApplyFolder {
    Move-ClientLast $script:Planned
    if (-not $script:Installing) { return Root-Path }
    if (-not $script:PlanWhole) { throw 'The check did not reach the end of the patch manifest, so the game cannot be installed from it. Click CHECK / REPAIR again.' }
    $folder = Get-GameFolder
    if ($folder.State -ne 'Empty' -and $folder.State -ne 'Partial') {
        throw 'The folder changed since the check. Click CHECK / REPAIR first.'
    }
    return $folder.Root
}

# Before the first byte of an install: everything that would make it fail
# late, then one Yes/No box. On Yes the folder is made, marked as an
# unfinished install and saved in the settings; False when the player says No.
function Confirm-Install([string]$root, $entries, $partials) {
    $needed = [long]0
    foreach ($entry in $entries) { $needed += [Math]::Max([long]0, [long]$entry.size - [long]$partials[$entry.path]) }
    $place = Get-ExistingFolder $root
    if ($null -eq $place) { throw "$root cannot be made: its drive is not there. Connect the drive or choose another folder." }
    Test-Writable $place
    $volume = Get-InstallVolume $place
    Test-InstallVolume $root $entries $needed $volume
    Test-PathLengths $root $entries
    $action = if ([IO.File]::Exists([IO.Path]::Combine($root, $script:InstallStateName))) { 'Continue installing' } else { 'Install' }
    $text = "$action VESK $($script:Manifest.version) into ${root}?`r`n`r`n" +
        "$(Format-Count $entries.Count) files, $(Format-Size $needed) to download$(Format-FreeOn $volume).`r`n`r`n" +
        "Nothing outside this folder is changed. You can close the launcher at any time and continue later with INSTALL."
    $answer = [System.Windows.Forms.MessageBox]::Show($text, 'Hollowmere Launcher',
        [System.Windows.Forms.MessageBoxButtons]::YesNo, [System.Windows.Forms.MessageBoxIcon]::Question)
    if ($answer -ne [System.Windows.Forms.DialogResult]::Yes) {
        Write-Log "install: declined for $root"
        Set-Status $script:InstallDeclined
        return $false
    }
    [void][IO.Directory]::CreateDirectory($root)
    $state = [IO.Path]::Combine($root, $script:InstallStateName)
    if (-not [IO.File]::Exists($state)) {
        $started = [DateTime]::UtcNow.ToString('o', [Globalization.CultureInfo]::InvariantCulture)
        Write-FileSwapped $state ("{`r`n    `"version`":  $(ConvertTo-Json -InputObject ([string]$script:Manifest.version) -Compress),`r`n" +
            "    `"host`":  $(ConvertTo-Json -InputObject $script:PublicHost -Compress),`r`n    `"started`":  `"$started`"`r`n}`r`n")
    }
    Save-Settings
    Write-Log "install: confirmed for $root, $($entries.Count) files, $needed bytes to download"
    return $true
}

# The folder can be made and written: a probe folder (where the install's
# folder is still to be made) or a probe file, made and removed at once.
function Test-Writable([string]$place) {
    $name = '.hollowmere-probe-' + [Guid]::NewGuid().ToString('N')
    $probe = [IO.Path]::Combine($place, $name)
    $made = $false
    try {
        [void][IO.Directory]::CreateDirectory($probe)
        $made = $true
        $file = [IO.FileStream]::new([IO.Path]::Combine($probe, 'probe'), [IO.FileMode]::CreateNew, [IO.FileAccess]::Write,
            [IO.FileShare]::None, 1, [IO.FileOptions]::DeleteOnClose)
        $file.Dispose()
    } catch {
        Write-Log "install: cannot write in ${place}: $(Format-Failure $_)"
        throw ("The launcher cannot write in ${place}: a test folder could not be made there ($(Get-FailureText $_.Exception)). " +
            "Choose a folder you can write, for example $(Get-SuggestedFolder).")
    } finally {
        if ($made) { try { [IO.Directory]::Delete($probe, $true) } catch { Write-Log "install: probe $probe not removed: $(Format-Failure $_)" } }
    }
}

# Free space for what is left to fetch plus the margin every APPLY keeps, and
# a file system that takes the largest file.
function Test-InstallVolume([string]$root, $entries, [long]$needed, $volume) {
    if ($null -eq $volume) { return }
    Write-Log "install: $needed bytes to download, $($volume.Free) bytes free on $($volume.Name) ($($volume.Format))"
    if ($needed + $script:FreeSpaceMargin -gt $volume.Free) {
        throw ("Not enough free disk space on $($volume.Name) for the game: it needs $(Format-Size ($needed + $script:FreeSpaceMargin)) " +
            "($(Format-Size $needed) to download and $(Format-Size $script:FreeSpaceMargin) to spare), only $(Format-Size $volume.Free) is free. " +
            "Free some space or choose a folder on another drive.")
    }
    if ($volume.Format -match '^FAT(32)?\z') {
        foreach ($entry in $entries) {
            if ([long]$entry.size -gt $script:Fat32MaxFileBytes) {
                throw ("$($volume.Name) uses the $($volume.Format) file system, which cannot hold a file over 4 GB, and the game's $($entry.path) " +
                    "is $(Format-Size $entry.size). Choose a folder on an NTFS or exFAT drive.")
            }
        }
    }
}

# Every file of the install, and its temporary download beside it, must stay
# within Windows' path limits in this folder.
function Test-PathLengths([string]$root, $entries) {
    $top = $root.TrimEnd([IO.Path]::DirectorySeparatorChar)
    $slack = [int]::MaxValue
    $longest = ''
    foreach ($entry in $entries) {
        $full = $top.Length + 1 + $entry.path.Length
        $name = $entry.path.Length - $entry.path.LastIndexOf('/') - 1
        $folder = $full - $name - 1
        $room = [Math]::Min([Math]::Min($script:MaxFullPath - $full, $script:MaxFullPath - ($folder + 1 + $script:DownloadTempNameLength)),
            $script:MaxFolderPath - $folder)
        if ($room -lt $slack) { $slack = $room; $longest = $entry.path }
    }
    if ($slack -lt 0) {
        throw ("The folder path $top is too long for the game: with it, $longest would pass Windows' limit of $($script:MaxFullPath) characters " +
            "for a file path. Choose a folder whose path is at most $($top.Length + $slack) characters long.")
    }
}

# After the client file, the last one, is in place: the folder is a game folder.
function Complete-Install([string]$root, [string]$version) {
    $state = [IO.Path]::Combine($root, $script:InstallStateName)
    try { if ([IO.File]::Exists($state)) { [IO.File]::Delete($state) } } catch { Write-Log "install: $state not removed: $(Format-Failure $_)" }
    Set-InstallMode $false
    $lblVersion.Text = "GAME PATCH: $version    |    INSTALLED"
    Write-Log "install: complete in $root"
    Set-Status 'Installation complete. Click PLAY.'
}

# No settings and no game found: a place the player can write without
# administrator rights, shown and not saved until an install is confirmed.
function Suggest-InstallFolder {
    $txtPath.Text = Get-SuggestedFolder
    # Before the window shows: nothing to pump yet.
    $lblStatus.Text = 'No game found. To install it, click CHECK / REPAIR for the suggested folder, or BROWSE to choose another.'
}
