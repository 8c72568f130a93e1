# The game folder check (Root-Path) and the patch-path check (Safe-Entry): every
# listed path with its exact message, the length limit in UTF-16 units, links
# below the root, and a property run over generated paths.
#
# On Linux the platform's separator is '/', so where the rules speak of trailing
# backslashes the script trims '/' here, and a bare drive such as "D:" (a drive
# root on Windows) is an ordinary relative name: [IO.Path]::VolumeSeparatorChar
# is '/' on Linux, which switches that rule off. It is not tested here.

BeforeDiscovery {
    $selectFirst = 'Select an existing VESK game directory first.'
    $missingClient = 'This folder is missing bin64\vesk.bin. Select the root VESK 4.8 folder.'
    $clef = [char]::ConvertFromUtf32(0x1D11E)
    function Unsafe([string]$converted) { "Unsafe patch path: $converted" }

    # One row per path: Target is the expected place below the root ('/' between
    # segments), Message the exact failure text.
    $safeEntryCases = @(
        # Accepted.
        @{ Case = 'the client itself'; Path = 'bin64/vesk.bin'; Target = 'bin64/vesk.bin' }
        @{ Case = 'backslashes'; Path = 'Data\Maps\A.pak'; Target = 'Data/Maps/A.pak' }
        @{ Case = 'mixed separators'; Path = 'Data/Maps\A.pak'; Target = 'Data/Maps/A.pak' }
        @{ Case = 'a segment that begins with a dot'; Path = '.cache/x'; Target = '.cache/x' }
        @{ Case = 'a segment that begins with dots'; Path = '..x/y'; Target = '..x/y' }
        @{ Case = 'a segment that begins with a blank'; Path = ' lead/x'; Target = ' lead/x' }
        @{ Case = 'dots and blanks inside'; Path = 'a..b/c d.pak'; Target = 'a..b/c d.pak' }
        @{ Case = 'non-ASCII'; Path = "Größe/日本/$clef.pak"; Target = "Größe/日本/$clef.pak" }
        @{ Case = 'a name that contains a device name'; Path = 'CONSOLE.pak'; Target = 'CONSOLE.pak' }
        @{ Case = 'a device name with a letter in front'; Path = 'xNUL'; Target = 'xNUL' }
        @{ Case = 'a device name run on'; Path = 'NULL/AUXILIARY.dat'; Target = 'NULL/AUXILIARY.dat' }
        @{ Case = 'COM with two digits'; Path = 'COM10'; Target = 'COM10' }
        @{ Case = 'a device name after a dot'; Path = 'x.CON'; Target = 'x.CON' }
        # The length limit, in UTF-16 units.
        @{ Case = '240 characters'; Path = 'a' * 240; Target = 'a' * 240 }
        @{ Case = '240 characters in two segments'; Path = 'd/' + ('a' * 238); Target = 'd/' + ('a' * 238) }
        @{ Case = '240 units, 120 of them non-BMP characters'; Path = ($clef * 40) + '/' + ($clef * 40) + '/' + ($clef * 39); Target = ($clef * 40) + '/' + ($clef * 40) + '/' + ($clef * 39) }
        @{ Case = '238 characters and one non-BMP character (240 units)'; Path = ('a' * 238) + $clef; Target = ('a' * 238) + $clef }
        @{ Case = '241 characters'; Path = 'a' * 241; Message = 'Invalid patch path.' }
        @{ Case = '239 characters and one non-BMP character (241 units)'; Path = ('a' * 239) + $clef; Message = 'Invalid patch path.' }
        @{ Case = '241 characters that are unsafe too'; Path = 'C:/' + ('a' * 238); Message = 'Invalid patch path.' }
        @{ Case = '241 characters with a leading separator'; Path = '/' + ('a' * 240); Message = 'Invalid patch path.' }
        # Empty and blank.
        @{ Case = 'no value'; Path = $null; Message = 'Invalid patch path.' }
        @{ Case = 'empty'; Path = ''; Message = 'Invalid patch path.' }
        @{ Case = 'blanks'; Path = '   '; Message = 'Invalid patch path.' }
        @{ Case = 'tabs'; Path = "`t`t"; Message = 'Invalid patch path.' }
        @{ Case = 'a line end'; Path = "`r`n"; Message = 'Invalid patch path.' }
        @{ Case = 'an ideographic space'; Path = [string][char]0x3000; Message = 'Invalid patch path.' }
        # Refused, shown with '/'.
        @{ Case = 'a leading separator'; Path = '/abs'; Message = Unsafe '/abs' }
        @{ Case = 'a leading backslash'; Path = '\abs'; Message = Unsafe '/abs' }
        @{ Case = 'a UNC path'; Path = '\\server\share\x'; Message = Unsafe '//server/share/x' }
        @{ Case = 'a device path'; Path = '\\?\C:\x'; Message = Unsafe '//?/C:/x' }
        @{ Case = 'a drive'; Path = 'C:/x'; Message = Unsafe 'C:/x' }
        @{ Case = 'a drive with backslash'; Path = 'C:\x'; Message = Unsafe 'C:/x' }
        @{ Case = 'a drive-relative path'; Path = 'C:x'; Message = Unsafe 'C:x' }
        @{ Case = 'a colon'; Path = 'a:b'; Message = Unsafe 'a:b' }
        @{ Case = 'an alternate data stream'; Path = 'data\file.pak:stream'; Message = Unsafe 'data/file.pak:stream' }
        @{ Case = 'a doubled separator'; Path = 'a//b'; Message = Unsafe 'a//b' }
        @{ Case = 'a doubled backslash'; Path = 'a\\b'; Message = Unsafe 'a//b' }
        @{ Case = 'two mixed separators'; Path = 'a/\b'; Message = Unsafe 'a//b' }
        @{ Case = 'an empty last segment'; Path = 'a/b/'; Message = Unsafe 'a/b/' }
        @{ Case = 'a trailing backslash'; Path = 'a\b\'; Message = Unsafe 'a/b/' }
        @{ Case = 'a dot segment first'; Path = './a'; Message = Unsafe './a' }
        @{ Case = 'a dot-dot segment'; Path = 'a/../b'; Message = Unsafe 'a/../b' }
        @{ Case = 'climbing out'; Path = 'a\..\..\x'; Message = Unsafe 'a/../../x' }
        @{ Case = 'dot-dot alone'; Path = '..'; Message = Unsafe '..' }
        @{ Case = 'dot alone'; Path = '.'; Message = Unsafe '.' }
        @{ Case = 'a dot segment last'; Path = 'a/.'; Message = Unsafe 'a/.' }
        @{ Case = 'a segment ending in a dot'; Path = 'a./b'; Message = Unsafe 'a./b' }
        @{ Case = 'three dots'; Path = 'a/.../b'; Message = Unsafe 'a/.../b' }
        @{ Case = 'a file name ending in a dot'; Path = 'a/b.'; Message = Unsafe 'a/b.' }
        @{ Case = 'a segment ending in a blank'; Path = 'a /b'; Message = Unsafe 'a /b' }
        @{ Case = 'a file name ending in a blank'; Path = 'a/b '; Message = Unsafe 'a/b ' }
        @{ Case = 'a tab'; Path = "a`tb"; Message = Unsafe "a`tb" }
        @{ Case = 'a line feed'; Path = "a/b`nc"; Message = Unsafe "a/b`nc" }
        @{ Case = 'a carriage return first'; Path = "`rx"; Message = Unsafe "`rx" }
        @{ Case = 'NUL'; Path = "x`0y"; Message = Unsafe "x`0y" }
        @{ Case = 'U+0001'; Path = "$([char]1)x"; Message = Unsafe "$([char]1)x" }
        @{ Case = 'U+001F'; Path = "a$([char]0x1F)b"; Message = Unsafe "a$([char]0x1F)b" }
        # Reserved device names, in any case and segment, with an extension.
        @{ Case = 'CON'; Path = 'CON'; Message = Unsafe 'CON' }
        @{ Case = 'con'; Path = 'con'; Message = Unsafe 'con' }
        @{ Case = 'Con with an extension'; Path = 'Con.txt'; Message = Unsafe 'Con.txt' }
        @{ Case = 'PRN'; Path = 'prn'; Message = Unsafe 'prn' }
        @{ Case = 'AUX as a folder'; Path = 'data/aux/x.pak'; Message = Unsafe 'data/aux/x.pak' }
        @{ Case = 'NUL with two extensions'; Path = 'NUL.tar.gz'; Message = Unsafe 'NUL.tar.gz' }
        @{ Case = 'NUL as a folder, backslashes'; Path = 'Data\NUL\x'; Message = Unsafe 'Data/NUL/x' }
        @{ Case = 'COM1'; Path = 'COM1'; Message = Unsafe 'COM1' }
        @{ Case = 'com9 with an extension'; Path = 'maps/com9.log'; Message = Unsafe 'maps/com9.log' }
        @{ Case = 'LPT1'; Path = 'LPT1'; Message = Unsafe 'LPT1' }
        @{ Case = 'Lpt9'; Path = 'Lpt9'; Message = Unsafe 'Lpt9' }
        @{ Case = 'a blank before the extension'; Path = 'COM1 .txt'; Message = Unsafe 'COM1 .txt' }
        @{ Case = 'blanks before the extension'; Path = 'lpt5  .dat'; Message = Unsafe 'lpt5  .dat' }
        # Windows counts the Latin-1 superscripts as digits in COM and LPT names.
        @{ Case = 'COM with superscript one'; Path = "COM$([char]0xB9)"; Message = Unsafe "COM$([char]0xB9)" }
        @{ Case = 'lpt with superscript two and an extension'; Path = "x/lpt$([char]0xB2).log"; Message = Unsafe "x/lpt$([char]0xB2).log" }
        @{ Case = 'Com with superscript three'; Path = "Com$([char]0xB3)"; Message = Unsafe "Com$([char]0xB3)" }
    )
    for ($i = 0; $i -lt $safeEntryCases.Count; $i++) { $safeEntryCases[$i].Index = $i }

    # The rule's one table, read by the publisher's tests too.
    $sharedRows = @((Get-Content -Raw -LiteralPath ([IO.Path]::Combine($PSScriptRoot, '..', 'patch-paths.json')) | ConvertFrom-Json).cases)
    $sharedCases = for ($i = 0; $i -lt $sharedRows.Count; $i++) {
        $row = $sharedRows[$i]
        @{ Index = $i; Case = $row.case; Path = [string]$row.path; Launcher = $row.launcher; Publisher = $row.publisher }
    }
}

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force

    $script:Sep = [string][IO.Path]::DirectorySeparatorChar
    $script:SelectFirst = 'Select an existing VESK game directory first.'
    $script:MissingClient = 'This folder is missing bin64\vesk.bin. Select the root VESK 4.8 folder.'

    function New-GameFolder([string]$folder) {
        [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($folder, 'bin64'))
        [IO.File]::WriteAllText([IO.Path]::Combine($folder, 'bin64', 'vesk.bin'), 'client')
        $folder
    }

    function New-Folder([string]$folder) {
        [void][IO.Directory]::CreateDirectory($folder)
        $folder
    }

    # Runs Safe-Entry once per path in a single launcher run; each result holds
    # the target or the failure text.
    function Invoke-SafeEntry([object[]]$paths, [string]$root) {
        $run = Invoke-Launcher -Scenario {
            $results = New-Object System.Collections.Generic.List[object]
            foreach ($p in $paths) {
                $culture = [Globalization.CultureInfo]::CurrentCulture.Name
                try { $results.Add([pscustomobject]@{ Path = $p; Culture = $culture; Target = (Safe-Entry $p $root); Error = $null }) }
                catch { $results.Add([pscustomobject]@{ Path = $p; Culture = $culture; Target = $null; Error = $_.Exception.Message }) }
            }
            , $results.ToArray()
        }
        $run.Output[0]
    }

    # The same in a fresh PowerShell whose culture is $culture from the start
    # (PowerShell keeps the regexes of -match for the rest of the process, so
    # switching the culture inside this one would not show the difference).
    function Invoke-SafeEntryInCulture([object[]]$paths, [string]$root, [string]$culture) {
        $pathsFile = [IO.Path]::Combine($TestDrive, "paths-$culture.json")
        $resultsFile = [IO.Path]::Combine($TestDrive, "results-$culture.json")
        ConvertTo-Json -InputObject @{ Paths = $paths; Root = $root } -Depth 3 | Set-Content -LiteralPath $pathsFile -Encoding utf8
        # The child runs Invoke-SafeEntry as defined here.
        $child = [IO.Path]::Combine($TestDrive, 'safe-entry-child.ps1')
        Set-Content -LiteralPath $child -Encoding utf8 -Value (@'
param($module, $pathsFile, $resultsFile)
$ErrorActionPreference = 'Stop'
Import-Module $module
'@ + "`nfunction Invoke-SafeEntry {${function:Invoke-SafeEntry}}`n" + @'
$given = Get-Content -Raw -LiteralPath $pathsFile | ConvertFrom-Json
ConvertTo-Json -InputObject @(Invoke-SafeEntry @($given.Paths) $given.Root) -Depth 3 | Set-Content -LiteralPath $resultsFile -Encoding utf8
'@)
        $module = [IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')
        $saved = $env:LC_ALL
        try {
            $env:LC_ALL = $culture.Replace('-', '_') + '.UTF-8'
            $command = @(Get-ThisPowerShell)
            $said = & $command[0] @($command | Select-Object -Skip 1) -NoProfile -NonInteractive -File $child $module $pathsFile $resultsFile 2>&1
            if ($LASTEXITCODE -ne 0) { throw "The PowerShell in $culture ended with $($LASTEXITCODE): $($said -join [Environment]::NewLine)" }
        } finally {
            $env:LC_ALL = $saved
        }
        @(Get-Content -Raw -LiteralPath $resultsFile | ConvertFrom-Json)
    }

    # A path as text that shows control characters and blanks at its ends.
    function Format-PathForReport([string]$path) {
        if ($null -eq $path) { return '<null>' }
        $chars = foreach ($c in $path.ToCharArray()) {
            if ([int]$c -lt 0x20 -or [int]$c -eq 0x7F) { '\u{0:X4}' -f [int]$c } else { [string]$c }
        }
        "'" + ($chars -join '') + "'"
    }
}

Describe 'Root-Path' {
    BeforeAll {
        $fx = New-Folder ([IO.Path]::Combine($TestDrive, 'root-path'))
        $script:Places = @{
            game      = New-GameFolder ([IO.Path]::Combine($fx, 'game'))
            nomarker  = New-Folder ([IO.Path]::Combine($fx, 'no-marker'))
            markerdir = [IO.Path]::Combine($fx, 'marker-folder')
            bin64file = New-Folder ([IO.Path]::Combine($fx, 'bin64-file'))
            file      = [IO.Path]::Combine($fx, 'a-file')
            missing   = [IO.Path]::Combine($fx, 'missing')
            rootlink  = [IO.Path]::Combine($fx, 'game-link')
            sep       = $script:Sep
        }
        [void](New-Folder ([IO.Path]::Combine($script:Places.markerdir, 'bin64', 'vesk.bin')))
        [IO.File]::WriteAllText([IO.Path]::Combine($script:Places.bin64file, 'bin64'), 'not a folder')
        [IO.File]::WriteAllText($script:Places.file, 'a file')
        [void][IO.Directory]::CreateSymbolicLink($script:Places.rootlink, $script:Places.game)

        function Expand-Place([string]$text) {
            [regex]::Replace($text, '\{(\w+)\}', { param($m) $script:Places[$m.Groups[1].Value] })
        }
    }

    It 'returns <Expect> for <Case>' -ForEach @(
        @{ Case = 'the game folder'; Text = '{game}'; Expect = '{game}' }
        @{ Case = 'a trailing separator'; Text = '{game}{sep}'; Expect = '{game}' }
        @{ Case = 'several trailing separators'; Text = '{game}{sep}{sep}{sep}'; Expect = '{game}' }
        @{ Case = 'blanks around it'; Text = '  {game}{sep}  '; Expect = '{game}' }
        @{ Case = 'a tab before and a line end after it'; Text = "`t{game}`r`n"; Expect = '{game}' }
        @{ Case = 'dot segments'; Text = '{game}{sep}bin64{sep}..{sep}.'; Expect = '{game}' }
        @{ Case = 'a link to the game folder, kept as typed'; Text = '{rootlink}'; Expect = '{rootlink}' }
    ) {
        $text = Expand-Place $Text
        $run = Invoke-Launcher -Scenario {
            $txtPath.Text = $text
            Root-Path
        }
        $run.Output[0] | Should -BeExactly (Expand-Place $Expect)
    }

    It 'raises "<Message>" for <Case>' -ForEach @(
        @{ Case = 'an empty box'; Text = ''; Message = $selectFirst }
        @{ Case = 'blanks only'; Text = '   '; Message = $selectFirst }
        @{ Case = 'separators and blanks only'; Text = ' {sep}{sep} '; Message = $selectFirst }
        @{ Case = 'a blank before the trailing separator'; Text = '{game} {sep}'; Message = $selectFirst }
        @{ Case = 'a folder that does not exist'; Text = '{missing}'; Message = $selectFirst }
        @{ Case = 'a file instead of a folder'; Text = '{file}'; Message = $selectFirst }
        @{ Case = 'a path that cannot be examined'; Text = "{game}`0"; Message = $selectFirst }
        @{ Case = 'a folder without bin64'; Text = '{nomarker}'; Message = $missingClient }
        @{ Case = 'a folder named vesk.bin'; Text = '{markerdir}'; Message = $missingClient }
        @{ Case = 'a file named bin64'; Text = '{bin64file}'; Message = $missingClient }
        @{ Case = 'the bin64 folder itself'; Text = '{game}{sep}bin64'; Message = $missingClient }
    ) {
        $text = Expand-Place $Text
        $run = Invoke-Launcher -Scenario {
            $txtPath.Text = $text
            try { Root-Path; 'returned' } catch { $_.Exception.Message }
        }
        $run.Output | Should -BeExactly @($Message)
    }

    # .NET resolves a relative path against the process's current folder, which
    # PowerShell's own location (Set-Location) does not move.
    It 'resolves <Text> against the process current folder, not the PowerShell location' -ForEach @(
        @{ Text = 'game'; Cwd = 'fixture'; Location = 'elsewhere'; Expect = '{game}' }
        @{ Text = './game/'; Cwd = 'fixture'; Location = 'elsewhere'; Expect = '{game}' }
        @{ Text = '../root-path/game'; Cwd = 'fixture'; Location = 'elsewhere'; Expect = '{game}' }
        @{ Text = 'game'; Cwd = 'elsewhere'; Location = 'fixture'; Expect = $null }
    ) {
        $folders = @{ fixture = [IO.Path]::GetDirectoryName($script:Places.game); elsewhere = New-Folder ([IO.Path]::Combine($TestDrive, 'elsewhere')) }
        $savedCwd = [Environment]::CurrentDirectory
        Push-Location -LiteralPath $folders[$Location]
        try {
            [Environment]::CurrentDirectory = $folders[$Cwd]
            $run = Invoke-Launcher -Scenario {
                $txtPath.Text = $Text
                try { Root-Path } catch { $_.Exception.Message }
            }
        } finally {
            [Environment]::CurrentDirectory = $savedCwd
            Pop-Location
        }
        $expected = if ($Expect) { Expand-Place $Expect } else { $script:SelectFirst }
        $run.Output | Should -BeExactly @($expected)
    }
}

Describe 'Safe-Entry' -ForEach @(@{ Cases = $safeEntryCases }) {
    BeforeAll {
        $script:Root = New-GameFolder ([IO.Path]::Combine($TestDrive, 'safe-entry', 'Vesk 4.8'))
        # All rows in one launcher run; each test reads its own result.
        $paths = New-Object System.Collections.Generic.List[object]
        foreach ($case in $Cases) { $paths.Add($case.Path) }
        $script:Results = @(Invoke-SafeEntry $paths.ToArray() $script:Root)
    }

    It '<Case>' -ForEach $safeEntryCases {
        $result = $script:Results[$Index]
        $result.Path | Should -BeExactly $Path
        if ($Message) {
            $result.Target | Should -BeNullOrEmpty
            $result.Error | Should -BeExactly $Message
        } else {
            $result.Error | Should -BeNullOrEmpty
            $result.Target | Should -BeExactly ([IO.Path]::Combine($script:Root, $Target.Replace('/', $script:Sep)))
        }
    }

    It 'accepts a root with <Case>' -ForEach @(
        @{ Case = 'a trailing separator'; Suffix = '{sep}' }
        @{ Case = 'dot segments'; Suffix = '{sep}bin64{sep}..{sep}.' }
    ) {
        $root = $script:Root + $Suffix.Replace('{sep}', $script:Sep)
        $result = @(Invoke-SafeEntry @('Data/A.pak') $root)[0]
        $result.Error | Should -BeNullOrEmpty
        $result.Target | Should -BeExactly ([IO.Path]::Combine($script:Root, 'Data', 'A.pak'))
    }
}

Describe 'Safe-Entry by the rule it shares with the publisher (tests/patch-paths.json)' -ForEach @(@{ Cases = $sharedCases }) {
    BeforeAll {
        $script:SharedRoot = New-GameFolder ([IO.Path]::Combine($TestDrive, 'shared', 'Vesk 4.8'))
        $paths = New-Object System.Collections.Generic.List[object]
        foreach ($case in $Cases) { $paths.Add($case.Path) }
        $script:SharedResults = @(Invoke-SafeEntry $paths.ToArray() $script:SharedRoot)
        # Turkish: "i" and "I" are no case pair there.
        $script:TurkishResults = @(Invoke-SafeEntryInCulture $paths.ToArray() $script:SharedRoot 'tr-TR')
    }

    It '<Launcher> (publisher: <Publisher>): <Case>' -ForEach $sharedCases {
        $script:SharedResults[$Index].Path | Should -BeExactly $Path
        $script:TurkishResults[$Index].Culture | Should -Be 'tr-TR'
        foreach ($result in $script:SharedResults[$Index], $script:TurkishResults[$Index]) {
            $because = "in the culture '$(if ($result.Culture) { $result.Culture } else { 'invariant' })'"
            switch ($Launcher) {
                'ok' {
                    $result.Error | Should -BeNullOrEmpty -Because $because
                    $result.Target | Should -BeExactly ([IO.Path]::Combine($script:SharedRoot, $Path.Replace('\', '/').Replace('/', $script:Sep))) -Because $because
                }
                'invalid' { $result.Error | Should -BeExactly 'Invalid patch path.' -Because $because }
                'unsafe' { $result.Error | Should -BeExactly "Unsafe patch path: $($Path.Replace('\', '/'))" -Because $because }
                default { throw "unknown launcher verdict '$Launcher'" }
            }
        }
        # A path one program accepts and the other refuses is a divergence.
        ($Launcher -eq 'ok') | Should -Be ($Publisher -eq 'ok')
    }
}

Describe 'Safe-Entry and links' {
    BeforeAll {
        $base = New-Folder ([IO.Path]::Combine($TestDrive, 'links'))
        $root = New-GameFolder ([IO.Path]::Combine($base, 'root'))
        $outside = New-Folder ([IO.Path]::Combine($base, 'outside'))
        [IO.File]::WriteAllText([IO.Path]::Combine($outside, 'x.pak'), 'outside')
        [void](New-Folder ([IO.Path]::Combine($root, 'real')))
        [IO.File]::WriteAllText([IO.Path]::Combine($root, 'real', 'file.pak'), 'real')
        [void](New-Folder ([IO.Path]::Combine($root, 'data', 'deep')))

        $script:LinkRoot = $root
        function Join-Root([string]$relative) { [IO.Path]::Combine($script:LinkRoot, $relative.Replace('/', $script:Sep)) }
        [void][IO.Directory]::CreateSymbolicLink((Join-Root 'linkdir'), (Join-Root 'real'))
        [void][IO.Directory]::CreateSymbolicLink((Join-Root 'outdir'), $outside)
        [void][IO.Directory]::CreateSymbolicLink((Join-Root 'dangdir'), (Join-Root 'gone'))
        [void][IO.File]::CreateSymbolicLink((Join-Root 'data/filelink.pak'), (Join-Root 'real/file.pak'))
        [void][IO.File]::CreateSymbolicLink((Join-Root 'data/danglink.pak'), (Join-Root 'data/none.pak'))
        [void][IO.Directory]::CreateSymbolicLink((Join-Root 'data/deep/lnk'), (Join-Root 'real'))
        New-Item -ItemType HardLink -Path (Join-Root 'data/hard.pak') -Target (Join-Root 'real/file.pak') | Out-Null

        $script:LinkRoots = @{
            root      = $root
            # The root itself a link, and a root below a linked folder.
            rootlink  = [IO.Path]::Combine($base, 'root-link')
            viaparent = [IO.Path]::Combine($base, 'parent-link', 'root')
        }
        [void][IO.Directory]::CreateSymbolicLink($script:LinkRoots.rootlink, $root)
        [void][IO.Directory]::CreateSymbolicLink([IO.Path]::Combine($base, 'parent-link'), $base)
    }

    It 'sees ReparsePoint on a link to <Case>, and not on plain files and folders' -ForEach @(
        @{ Case = 'a folder inside the root'; Link = 'linkdir'; Plain = 'real' }
        @{ Case = 'a folder outside the root'; Link = 'outdir'; Plain = 'data' }
        @{ Case = 'a missing folder'; Link = 'dangdir'; Plain = 'data/deep' }
        @{ Case = 'a file'; Link = 'data/filelink.pak'; Plain = 'real/file.pak' }
        @{ Case = 'a missing file'; Link = 'data/danglink.pak'; Plain = 'data/hard.pak' }
    ) {
        $reparse = [IO.FileAttributes]::ReparsePoint
        $link = Join-Root $Link
        $plain = Join-Root $Plain
        ((New-Object System.IO.FileInfo -ArgumentList $link).Attributes -band $reparse) | Should -Be $reparse
        ([IO.File]::GetAttributes($link) -band $reparse) | Should -Be $reparse
        [int](New-Object System.IO.FileInfo -ArgumentList $link).Attributes | Should -Not -Be -1
        ((New-Object System.IO.FileInfo -ArgumentList $plain).Attributes -band $reparse) | Should -Be ([IO.FileAttributes]0)
    }

    It '<Case> (<Path>, root: <RootKind>)' -ForEach @(
        @{ Case = 'refuses a linked folder pointing back inside'; Path = 'linkdir/file.pak'; RootKind = 'root'; Refused = $true }
        @{ Case = 'refuses the linked folder as the path itself'; Path = 'linkdir'; RootKind = 'root'; Refused = $true }
        @{ Case = 'refuses a linked folder pointing outside'; Path = 'outdir/x.pak'; RootKind = 'root'; Refused = $true }
        @{ Case = 'refuses a dangling linked folder'; Path = 'dangdir/new.pak'; RootKind = 'root'; Refused = $true }
        @{ Case = 'refuses a linked file'; Path = 'data/filelink.pak'; RootKind = 'root'; Refused = $true }
        @{ Case = 'refuses a dangling linked file'; Path = 'data/danglink.pak'; RootKind = 'root'; Refused = $true }
        @{ Case = 'refuses a link deeper down, shown with /'; Path = 'data\deep\lnk\new\file.pak'; RootKind = 'root'; Refused = $true }
        @{ Case = 'refuses a link below a linked root'; Path = 'linkdir/file.pak'; RootKind = 'rootlink'; Refused = $true }
        @{ Case = 'accepts a plain file'; Path = 'real/file.pak'; RootKind = 'root' }
        @{ Case = 'accepts a hard link, which is a plain file'; Path = 'data/hard.pak'; RootKind = 'root' }
        @{ Case = 'accepts steps that do not exist yet'; Path = 'data/new/sub/file.pak'; RootKind = 'root' }
        @{ Case = 'accepts a root that is a link'; Path = 'bin64/vesk.bin'; RootKind = 'rootlink' }
        @{ Case = 'accepts a root below a linked folder'; Path = 'real/file.pak'; RootKind = 'viaparent' }
    ) {
        $linkRoot = $script:LinkRoots[$RootKind]
        $result = @(Invoke-SafeEntry @($Path) $linkRoot)[0]
        if ($Refused) {
            $result.Error | Should -BeExactly "Refusing to follow link/junction: $($Path.Replace('\', '/'))"
        } else {
            $result.Error | Should -BeNullOrEmpty
            $result.Target | Should -BeExactly ([IO.Path]::Combine($linkRoot, $Path.Replace('/', $script:Sep)))
        }
    }
}

Describe 'Safe-Entry over generated paths' {
    It 'returns only targets strictly inside the root, never through a link' {
        $seed = if ($env:SAFE_ENTRY_SEED) { [int]$env:SAFE_ENTRY_SEED } else { Get-Random -Minimum 0 -Maximum ([int]::MaxValue) }
        $random = New-Object System.Random $seed

        $root = New-GameFolder ([IO.Path]::Combine($TestDrive, 'generated', 'root'))
        $outside = New-Folder ([IO.Path]::Combine($TestDrive, 'generated', 'outside'))
        [void](New-Folder ([IO.Path]::Combine($root, 'data')))
        [void][IO.Directory]::CreateSymbolicLink([IO.Path]::Combine($root, 'lnk'), $outside)
        [void][IO.Directory]::CreateSymbolicLink([IO.Path]::Combine($root, 'data', 'back'), $root)
        [void][IO.File]::CreateSymbolicLink([IO.Path]::Combine($root, 'data', 'gone.pak'), [IO.Path]::Combine($root, 'none'))

        $clef = [char]::ConvertFromUtf32(0x1D11E)
        $safePieces = @('a', 'B', 'x.pak', 'data', 'bin64', 'vesk.bin', 'lnk', 'back', 'gone.pak', '.x', 'é', $clef, '日本', 'x y')
        $pieces = $safePieces + @('.', '..', '...', ' ', 'x.', 'x ', ':', 'C:', '\', '/', "`t", "`0", [string][char]0x1F,
            [string][char]0x7F, [string][char]0xA0, [string][char]0x3000, 'CON', 'nul.txt', 'Com1 .x', 'LPT9', 'aux')
        $paths = for ($i = 0; $i -lt 2000; $i++) {
            # A quarter is built from safe pieces only, so that acceptance is common.
            $from = if ($random.Next(4) -eq 0) { $safePieces } else { $pieces }
            $segments = for ($s = $random.Next(1, 6); $s -gt 0; $s--) {
                (1..$random.Next(1, 4) | ForEach-Object { $from[$random.Next($from.Count)] }) -join ''
            }
            $path = ''
            foreach ($segment in $segments) {
                if ($path -ne '') { $path += @('/', '\')[$random.Next(2)] }
                $path += $segment
            }
            switch ($random.Next(12)) {
                0 { $path = @('/', '\')[$random.Next(2)] + $path }
                1 { $path += @('/', '\')[$random.Next(2)] }
                2 { $path += 'p' * [Math]::Max(0, $random.Next(236, 246) - $path.Length) }
            }
            $path
        }

        $results = Invoke-SafeEntry $paths $root
        $base = $root + $script:Sep
        $violations = New-Object System.Collections.Generic.List[string]
        $seen = @{ accepted = 0; link = 0 }
        foreach ($r in $results) {
            $shown = Format-PathForReport $r.Path
            $converted = $r.Path.Replace('\', '/')
            $segments = $converted.Split('/')
            $tooLong = [string]::IsNullOrWhiteSpace($r.Path) -or $r.Path.Length -gt 240
            if (($r.Error -ceq 'Invalid patch path.') -ne $tooLong) {
                $violations.Add("$shown -> $(if ($r.Error) { $r.Error } else { $r.Target }): 'Invalid patch path.' is for blank paths and paths over 240 units")
            }
            # The first link on the way down, seen through LinkTarget rather than attributes.
            $link = $null
            if (-not $tooLong -and $r.Path -notmatch '[\x00-\x1F]') {
                $step = $root
                foreach ($segment in $segments) {
                    if ($segment -eq '') { break }
                    $step = $step + $script:Sep + $segment
                    if ($null -ne (New-Object System.IO.FileInfo -ArgumentList $step).LinkTarget) { $link = $step; break }
                }
            }
            if ($null -ne $r.Error) {
                $known = @('Invalid patch path.', "Unsafe patch path: $converted", "Patch escapes game directory: $converted", "Refusing to follow link/junction: $converted")
                if ($known -cnotcontains $r.Error) { $violations.Add("$shown -> unexpected failure text: $($r.Error)") }
                if ($r.Error -ceq "Refusing to follow link/junction: $converted") {
                    $seen.link++
                    if ($null -eq $link) { $violations.Add("$shown -> refused as a link, but no step is one") }
                }
                continue
            }
            $seen.accepted++
            $target = [string]$r.Target
            if (-not $target.StartsWith($base, [StringComparison]::OrdinalIgnoreCase) -or $target.Length -le $base.Length) {
                $violations.Add("$shown -> $target is not strictly inside $base")
                continue
            }
            $rest = $target.Substring($base.Length)
            if ($rest -cne $converted.Replace('/', $script:Sep)) { $violations.Add("$shown -> $target does not name the path below the root") }
            foreach ($part in $rest.Split($script:Sep)) {
                # Ordinal: a culture takes "." and an ignorable character for ".".
                if ([string]::Equals($part, '') -or [string]::Equals($part, '.') -or [string]::Equals($part, '..')) { $violations.Add("$shown -> $target has the component '$part'") }
            }
            if ($target -cne [IO.Path]::GetFullPath($target)) { $violations.Add("$shown -> $target is not normalised") }
            if ($null -ne $link) { $violations.Add("$shown -> $target passes through the link $link") }
        }

        $because = "seed $seed (set SAFE_ENTRY_SEED=$seed to repeat)"
        $violations | Select-Object -First 20 | Should -BeNullOrEmpty -Because $because
        # Without these the properties above held for nothing.
        $seen.accepted | Should -BeGreaterThan 0 -Because $because
        $seen.link | Should -BeGreaterThan 0 -Because $because
    }
}
