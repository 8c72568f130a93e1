# ---------------------------------------------------------------------------
# Game folder and patch-path safety (launcher/src/20-game-folder.ps1)
# ---------------------------------------------------------------------------

# The path box as the player means it: trimmed, without a trailing separator.
function Get-BoxPath {
    $separator = [IO.Path]::DirectorySeparatorChar
    $text = ([string]$txtPath.Text).Trim().TrimEnd($separator)
    # A bare drive ("D:") means the drive's root, not the current folder on that drive.
    if ($text.Length -eq 2 -and $text[1] -eq [IO.Path]::VolumeSeparatorChar -and $separator -ne [IO.Path]::VolumeSeparatorChar) {
        $text += $separator
    }
    return $text
}

function Root-Path {
    $text = Get-BoxPath
    if ($text -eq '' -or -not [IO.Directory]::Exists($text)) {
        throw 'Select an existing VESK game directory first.'
    }
    $root = [IO.Path]::GetFullPath($text)
    if (-not [IO.File]::Exists([IO.Path]::Combine($root, $script:ClientMarker))) {
        # The client file goes in last: without it an install of ours is unfinished.
        if ([IO.File]::Exists([IO.Path]::Combine($root, $script:InstallStateName))) {
            throw 'The game is not fully installed in this folder yet. Click CHECK / REPAIR, then INSTALL to finish it.'
        }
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

