# Keys change hands through the launcher itself, from the operator's commands
# to a player's clicks: an exe of version 1.0.0 pinning P1 and R1 becomes,
# through 1.5.0 (P1, P2, R1, as the README's planned rotation has it), an exe
# of version 2.0.0 pinning P2 and R1; then P2 is stolen, and a release signed
# by R1 brings 3.0.0, which pins P3 and R1 and withdraws P2; then P3 is lost,
# and a release signed by R1 brings 4.0.0, which pins P4 and R1.
#
# The operator runs hollowmere-publish keygen and build --launcher as the
# README's runbook says. The exes are the build's own exe relinked with a
# script stamped for each version, for the nginx that serves the store: the
# build's stamp and embed steps, then its compile and link commands as ninja
# has them (a rebuild of everything else would take minutes). The
# player's launcher is the script exe N embeds, run on the stand-in forms
# layer with HOLLOWMERE_LAUNCHER_EXE at a copy of exe N; what the exe does at
# a start is done here as a plain rename: a staged <stem>.<sha>.exe takes the
# exe's name and the script of that exe runs, told "updated <old> <new>" (the
# real swap is tested under Wine).
# Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts, and scripts/build.

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'launcher', 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'publish', 'PublishTool.psm1')) -Force

    $work = [IO.Path]::Combine($TestDrive, 'rotation')
    $keys = [IO.Path]::Combine($work, 'keys')
    $release = [IO.Path]::Combine($work, 'release')
    $store = [IO.Path]::Combine($work, 'store')
    [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($store, 'launcher', 'files'))
    [void][IO.Directory]::CreateDirectory($keys)
    $game = [ordered]@{ 'bin64/vesk.bin' = [Text.Encoding]::UTF8.GetBytes('client'); 'data/harbor.map' = [Text.Encoding]::UTF8.GetBytes('map') }
    Write-GameFiles -Root $release -Files $game

    $nginx = Start-NginxPatchServer -Root $store
    $publicHost = "localhost:$($nginx.Port)"

    # The operator's keys, made as the runbook makes them.
    foreach ($name in 'p1', 'r1', 'p2', 'p3', 'p4') {
        $made = Invoke-Publisher keygen ([IO.Path]::Combine($keys, "$name.pem")) ([IO.Path]::Combine($keys, "$name.pub.pem"))
        if ($made.ExitCode -ne 0) { throw "keygen $name failed: $($made.StdErr)" }
    }
    function Get-KeyPath([string]$Name) { [IO.Path]::Combine($keys, "$Name.pem") }
    function Get-PublicKeyPaths([string[]]$Names) { @($Names | ForEach-Object { [IO.Path]::Combine($keys, "$_.pub.pem") }) -join ';' }
    function Get-KeyFingerprint([string]$Name) {
        $pem = [IO.File]::ReadAllText([IO.Path]::Combine($keys, "$Name.pub.pem"))
        Get-Sha256Hex -Bytes ([Convert]::FromBase64String(($pem -replace '-----[A-Z ]+-----', '' -replace '\s', '')))
    }

    # The build's commands for the exe's last two steps, from ninja: the
    # embedded script's compile and the link (with the signing after it when
    # the build signs).
    $buildDir = [IO.Path]::Combine($repo, 'build', 'windows')
    $builtExe = [IO.Path]::Combine($buildDir, 'bootstrap', 'HollowmereLauncher.exe')
    if (-not [IO.File]::Exists($builtExe)) { throw "No exe at ${builtExe}: run scripts/build first." }
    $ninja = [regex]::Match([IO.File]::ReadAllText([IO.Path]::Combine($buildDir, 'CMakeCache.txt')), '(?m)^CMAKE_MAKE_PROGRAM:FILEPATH=(.+)$').Groups[1].Value
    $commands = @(& $ninja -C $buildDir -t commands bootstrap/HollowmereLauncher.exe)
    if ($LASTEXITCODE -ne 0) { throw "ninja -t commands failed: $($commands -join "`n")" }
    $scriptObject = 'bootstrap/CMakeFiles/HollowmereLauncher.dir/launcher_script.cpp.obj'
    $scriptSource = [IO.Path]::Combine($buildDir, 'bootstrap', 'launcher_script.cpp')
    $compile = @($commands | Where-Object { $_.Contains("-o $scriptObject -c $scriptSource") })
    $link = @($commands | Where-Object { $_.Contains(' -o bootstrap/HollowmereLauncher.exe ') })
    if ($compile.Count -ne 1 -or $link.Count -ne 1) { throw "The build's compile and link commands were not found in:`n$($commands -join "`n")" }
    $builtSha = Get-Sha256Hex -LiteralPath $builtExe

    # Exe $Version pinning $Pinned and withdrawing $Withdrawn, for this
    # nginx; returns its path. $Scripts maps each exe's SHA-256 to the
    # version and the stamped script it embeds, $Pins each version to the
    # keys it pins.
    $Scripts = @{}
    $Pins = @{}
    function New-StampedExe([string]$Version, [string[]]$Pinned, [string[]]$Withdrawn = @()) {
        $dir = [IO.Path]::Combine($work, 'exes', $Version)
        [void][IO.Directory]::CreateDirectory($dir)
        $script = [IO.Path]::Combine($dir, 'HollowmereLauncher.ps1')
        $source = [IO.Path]::Combine($dir, 'launcher_script.cpp')
        $object = [IO.Path]::Combine($dir, 'launcher_script.cpp.obj')
        $exe = [IO.Path]::Combine($dir, 'HollowmereLauncher.exe')
        $cmake = [IO.Path]::Combine($repo, 'cmake')
        $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$script" "-DPUBLIC_HOST=$publicHost" '-DLAN_SERVER=10.48.0.7' `
            "-DMANIFEST_KEYS=$(Get-PublicKeyPaths $Pinned)" "-DREVOKED_KEYS=$(Get-PublicKeyPaths $Withdrawn)" "-DLAUNCHER_VERSION=$Version" `
            -P ([IO.Path]::Combine($cmake, 'stamp.cmake')) 2>&1
        if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }
        $log = & cmake "-DIN=$script" "-DOUT=$source" -DSYMBOL=launcherScript -P ([IO.Path]::Combine($cmake, 'embed.cmake')) 2>&1
        if ($LASTEXITCODE -ne 0) { throw "embed.cmake failed: $($log -join "`n")" }
        $steps = @(
            $compile[0].Replace($scriptSource, $source).Replace($scriptObject, $object)
            # The signing step names the exe by its full path, the link by the build's own.
            $link[0].Replace($builtExe, $exe).Replace(' -o bootstrap/HollowmereLauncher.exe ', " -o $exe ").
                Replace('bootstrap/libHollowmereLauncher.dll.a', [IO.Path]::Combine($dir, 'libHollowmereLauncher.dll.a')).Replace($scriptObject, $object)
        )
        foreach ($step in $steps) {
            $ran = Invoke-Program -File 'bash' -Arguments @('-c', "cd '$buildDir' && $step") -TimeoutSeconds 120 -What "relinking $Version"
            if ($ran.ExitCode -ne 0) { throw "relinking $Version failed: $($ran.StdErr)" }
        }
        if ((Get-Sha256Hex -LiteralPath $builtExe) -ne $builtSha) { throw 'relinking wrote over the build''s exe' }
        $Scripts[(Get-Sha256Hex -LiteralPath $exe)] = @{ Version = $Version; Script = $script }
        $Pins[$Version] = $Pinned
        $exe
    }
    $Exes = @{
        '1.0.0' = New-StampedExe '1.0.0' @('p1', 'r1')
        '1.5.0' = New-StampedExe '1.5.0' @('p1', 'p2', 'r1')
        '2.0.0' = New-StampedExe '2.0.0' @('p2', 'r1')
        '3.0.0' = New-StampedExe '3.0.0' @('p3', 'r1') @('p2')
        '4.0.0' = New-StampedExe '4.0.0' @('p4', 'r1') @('p2')
    }

    # Players: a folder with the exe they downloaded, their own APPDATA and
    # a game folder holding the release's files.
    $Players = @{}
    foreach ($name in 'player', 'straggler') {
        $bin = [IO.Path]::Combine($work, $name, 'bin')
        [void][IO.Directory]::CreateDirectory($bin)
        [IO.File]::Copy($Exes['1.0.0'], [IO.Path]::Combine($bin, 'HollowmereLauncher.exe'))
        $folder = [IO.Path]::Combine($work, $name, 'Vesk48')
        Write-GameFiles -Root $folder -Files $game
        $Players[$name] = @{ Bin = $bin; Exe = [IO.Path]::Combine($bin, 'HollowmereLauncher.exe'); Game = $folder; AppData = [IO.Path]::Combine($work, $name, 'appdata') }
    }
    function Get-Staged([string]$Bin) {
        @([IO.Directory]::GetFiles($Bin, 'HollowmereLauncher.*.exe') | Where-Object { [IO.Path]::GetFileName($_) -cmatch '^HollowmereLauncher\.[a-f0-9]{64}\.exe\z' })
    }

    # One start of a player's launcher, as the exe runs it: a staged exe
    # takes the exe's name first, the script of the exe in place runs, and
    # the player clicks CHECK / REPAIR; a restart (exit 3010) runs the next
    # exe at once, and the player clicks nothing there. Returns each run.
    function Invoke-PlayerStart([hashtable]$Player) {
        $runs = @()
        do {
            $report = ''
            $staged = @(Get-Staged $Player.Bin)
            if ($staged.Count -eq 1) {
                $old = Get-Sha256Hex -LiteralPath $Player.Exe
                [IO.File]::Move($staged[0], $Player.Exe, $true)
                $report = "updated $old $(Get-Sha256Hex -LiteralPath $Player.Exe)"
            }
            $running = $Scripts[(Get-Sha256Hex -LiteralPath $Player.Exe)]
            if ($null -eq $running) { throw "the exe in place at $($Player.Exe) is none of the test's" }
            $playerClicks = $runs.Count -eq 0
            $playerFolder = $Player.Game
            $run = Invoke-Launcher -Path $running.Script -Environment @{
                HOLLOWMERE_LAUNCHER_EXE = $Player.Exe; HOLLOWMERE_LAUNCHER_EVENT = $report; APPDATA = $Player.AppData
            } -Scenario {
                if ($playerClicks) {
                    Send-Text $txtPath $playerFolder
                    Send-Click $btnCheck
                }
                # The version the window's footer shows.
                @{ Launcher = [regex]::Match($lblFooter.Text, '^Launcher (\S+)  ').Groups[1].Value; Status = $lblStatus.Text }
            }
            $runs += @{ Launcher = $run.Output[0].Launcher; Status = $run.Output[0].Status; ExitCode = $run.ExitCode; Boxes = @($run.MessageBoxes | ForEach-Object { $_.Text }) }
        } while ($run.ExitCode -eq 3010 -and $runs.Count -lt 3)
        , $runs
    }

    $manifestFile = [IO.Path]::Combine($store, 'launcher', 'manifest.json')
    # The thief holds P2 and can serve what they like: the store's release,
    # its serial the highest there is, signed by P2. The operator's own pair
    # is kept to put back.
    function Set-ThiefRelease([long]$Serial) {
        $script:OperatorRelease = @{ Manifest = [IO.File]::ReadAllBytes($manifestFile); Signature = [IO.File]::ReadAllBytes("$manifestFile.sig") }
        $text = [Text.Encoding]::UTF8.GetString($script:OperatorRelease.Manifest)
        $forged = [regex]::Replace($text, '(?m)^  "serial": \d+,', "  `"serial`": $Serial,")
        if ($forged -ceq $text) { throw 'the release has no serial line to forge' }
        $bytes = [Text.UTF8Encoding]::new($false).GetBytes($forged)
        $rsa = [Security.Cryptography.RSA]::Create()
        try {
            $rsa.ImportFromPem([IO.File]::ReadAllText((Get-KeyPath 'p2')))
            $signature = $rsa.SignData($bytes, [Security.Cryptography.HashAlgorithmName]::SHA256, [Security.Cryptography.RSASignaturePadding]::Pkcs1)
        } finally {
            $rsa.Dispose()
        }
        [IO.File]::WriteAllBytes($manifestFile, $bytes)
        [IO.File]::WriteAllBytes("$manifestFile.sig", $signature)
    }
    function Restore-OperatorRelease {
        [IO.File]::WriteAllBytes($manifestFile, $script:OperatorRelease.Manifest)
        [IO.File]::WriteAllBytes("$manifestFile.sig", $script:OperatorRelease.Signature)
    }

}

AfterAll {
    if ($nginx) { $nginx.Stop() }
}

BeforeDiscovery {
    $build = { param($version, $key) @('build', '--version', $version, '--sign-key', "<key:$key>") }
    $upToDate = 'VESK client is up to date for published patch {0}.'
    $otherKeys = "Patch manifest signature does not match this launcher's keys; the update was refused and nothing was changed.*"
    # Steps run in this order, each on what the one before left: what the
    # operator does (PutBack: first puts the store's own release back after
    # the thief's; Command: hollowmere-publish with these arguments) or the
    # thief (Thief: the serial they sign with P2), then one start of Player's
    # launcher. Refused: the publisher refuses the command with these words.
    $Journey = @(
        @{ Step = 'the operator names launcher 1.0.0 (P1, R1) in a release signed by P1; the player runs it and is current'
            Command = (& $build '4.8.1' 'p1') + @('--launcher', '<exe:1.0.0>', '<release>', '<store>'); Player = 'player'
            Launchers = @('1.0.0'); Status = @($upToDate -f '4.8.1'); Running = '1.0.0'; Staged = @() }
        @{ Step = 'a launcher pinning only P2 and R1 cannot be named in a release P1 signs (players would refuse every later release): refused, the store as it was'
            Command = (& $build '4.8.2' 'p1') + @('--launcher', '<exe:2.0.0>', '<release>', '<store>'); Refused = 'does not pin the key that signs this release'; Player = 'player'
            Launchers = @('1.0.0'); Status = @($upToDate -f '4.8.1'); Running = '1.0.0'; Staged = @() }
        @{ Step = 'a launcher pinning P2, which 1.0.0 does not, cannot be named without proof that the operator holds P2: refused, the store as it was'
            Command = (& $build '4.8.2' 'p1') + @('--launcher', '<exe:1.5.0>', '<release>', '<store>'); Refused = 'which the launcher served now does not pin'; Player = 'player'
            Launchers = @('1.0.0'); Status = @($upToDate -f '4.8.1'); Running = '1.0.0'; Staged = @() }
        @{ Step = 'a planned rotation: a release signed by P1 names 1.5.0, pinning P1, P2 and R1, with P2 proven; the player stages it'
            Command = (& $build '4.8.2' 'p1') + @('--launcher', '<exe:1.5.0>', '--prove-key', '<key:p2>', '<release>', '<store>'); Player = 'player'
            Launchers = @('1.0.0'); Status = @(($upToDate -f '4.8.2') + ' Launcher 1.5.0 is ready; it starts the next time you open the launcher.')
            Running = '1.0.0'; Staged = @('1.5.0') }
        @{ Step = 'the operator signs with P2 once 1.0.0 is gone; the next start runs 1.5.0, which takes it'
            Command = (& $build '4.8.3' 'p2') + @('<release>', '<store>'); Player = 'player'
            Launchers = @('1.5.0'); Status = @($upToDate -f '4.8.3'); Running = '1.5.0'; Staged = @() }
        @{ Step = 'a player still on 1.0.0 refuses the release P2 signed'
            Player = 'straggler'
            Launchers = @('1.0.0'); Status = @("ERROR: $otherKeys"); Running = '1.0.0'; Staged = @(); Boxes = @($otherKeys) }
        @{ Step = 'a release signed by P2 names 2.0.0, pinning P2 and R1; the player stages it'
            Command = (& $build '4.8.4' 'p2') + @('--launcher', '<exe:2.0.0>', '<release>', '<store>'); Player = 'player'
            Launchers = @('1.5.0'); Status = @(($upToDate -f '4.8.4') + ' Launcher 2.0.0 is ready; it starts the next time you open the launcher.')
            Running = '1.5.0'; Staged = @('2.0.0') }
        @{ Step = 'the next start runs 2.0.0, which takes the next release signed by P2'
            Command = (& $build '4.8.5' 'p2') + @('<release>', '<store>'); Player = 'player'
            Launchers = @('2.0.0'); Status = @($upToDate -f '4.8.5'); Running = '2.0.0'; Staged = @() }
        @{ Step = 'P2 is stolen: the thief serves the release with the highest serial there is, signed by P2, and 2.0.0 takes it'
            Thief = 9007199254740991; Player = 'player'
            Launchers = @('2.0.0'); Status = @($upToDate -f '4.8.5'); Running = '2.0.0'; Staged = @(); SerialOf = @{ Key = 'p2'; Serial = 9007199254740991 } }
        @{ Step = 'the recovery: R1 signs a release naming 3.0.0 (P3, R1, P2 withdrawn) as required; 2.0.0 restarts into 3.0.0, which checks again by itself'
            PutBack = $true; Command = (& $build '4.8.6' 'r1') + @('--launcher', '<exe:3.0.0>', '--launcher-required', '--prove-key', '<key:p3>', '<release>', '<store>'); Player = 'player'
            Launchers = @('2.0.0', '3.0.0'); Status = @('Launcher 3.0.0 is ready; restarting...', ($upToDate -f '4.8.6')); Running = '3.0.0'; Staged = @()
            Boxes = @('This patch needs launcher 3.0.0. The launcher restarts now.') }
        @{ Step = 'from then on P3 signs, and 3.0.0 takes it despite the thief''s serial'
            Command = (& $build '4.8.7' 'p3') + @('<release>', '<store>'); Player = 'player'
            Launchers = @('3.0.0'); Status = @($upToDate -f '4.8.7'); Running = '3.0.0'; Staged = @() }
        @{ Step = 'a later release signed by P2 is refused by 3.0.0'
            Thief = 9007199254740991; Player = 'player'
            Launchers = @('3.0.0'); Status = @("ERROR: $otherKeys"); Running = '3.0.0'; Staged = @(); Boxes = @($otherKeys) }
        @{ Step = 'a release naming a launcher that pins P2 again is refused by 3.0.0, which stays'
            PutBack = $true; Command = (& $build '4.8.8' 'r1') + @('--launcher', '<exe:2.0.0>', '--prove-key', '<key:p2>', '<release>', '<store>'); Player = 'player'
            Launchers = @('3.0.0'); Status = @(($upToDate -f '4.8.8') + ' Launcher 2.0.0 is refused: it trusts a signing key that was withdrawn.')
            Running = '3.0.0'; Staged = @() }
        @{ Step = 'P3 is lost: R1 signs a release naming 4.0.0 (P4, R1, P2 still withdrawn); the player stages it'
            Command = (& $build '4.8.9' 'r1') + @('--launcher', '<exe:4.0.0>', '--prove-key', '<key:p4>', '<release>', '<store>'); Player = 'player'
            Launchers = @('3.0.0'); Status = @(($upToDate -f '4.8.9') + ' Launcher 4.0.0 is ready; it starts the next time you open the launcher.')
            Running = '3.0.0'; Staged = @('4.0.0') }
        @{ Step = 'the next start runs 4.0.0, which takes the releases P4 signs'
            Command = (& $build '4.8.10' 'p4') + @('<release>', '<store>'); Player = 'player'
            Launchers = @('4.0.0'); Status = @($upToDate -f '4.8.10'); Running = '4.0.0'; Staged = @() }
    )
}

Describe 'A planned key rotation, a stolen key and a lost one, from the operator''s commands to the player''s launcher' {
    It '<Step>' -ForEach $Journey {
        # Optional members by the row itself: a name the row lacks would be taken from an outer scope.
        $row = $_
        if ($row['PutBack']) { Restore-OperatorRelease }
        if ($row['Command']) {
            $arguments = @(foreach ($word in $row['Command']) {
                    if ($word -match '^<key:(\w+)>$') { Get-KeyPath $Matches[1] }
                    elseif ($word -match '^<exe:([\d.]+)>$') { $Exes[$Matches[1]] }
                    elseif ($word -eq '<release>') { $release }
                    elseif ($word -eq '<store>') { $store }
                    else { $word } })
            $served = if ([IO.File]::Exists($manifestFile)) { [IO.File]::ReadAllBytes($manifestFile) }
            $published = Invoke-Program -File (Get-PublisherPath) -Arguments $arguments -What "hollowmere-publish $($row['Command'] -join ' ')"
            if ($row['Refused']) {
                $published.ExitCode | Should -Be 1
                $published.StdErr | Should -Match ([regex]::Escape($row['Refused']))
                [IO.File]::ReadAllBytes($manifestFile) | Should -Be $served
            } else {
                $published.ExitCode | Should -Be 0 -Because "hollowmere-publish said: $($published.StdErr)"
            }
            $named = [string]($row['Command'] | Where-Object { $_ -match '^<exe:' })
            if (-not $row['Refused'] -and $named -match '^<exe:([\d.]+)>$') {
                # What the release names is what the exe was stamped with, read from the exe.
                $member = (Get-Content -Raw -LiteralPath $manifestFile | ConvertFrom-Json).launcher
                $member.version | Should -BeExactly $Matches[1]
                @($member.keys | Sort-Object) | Should -Be @($Pins[$Matches[1]] | ForEach-Object { Get-KeyFingerprint $_ } | Sort-Object)
            }
        }
        if ($row['Thief']) { Set-ThiefRelease $row['Thief'] }

        $player = $Players[$Player]
        $runs = Invoke-PlayerStart $player
        @($runs | ForEach-Object { $_.Launcher }) | Should -Be $Launchers
        for ($i = 0; $i -lt $Status.Count; $i++) { $runs[$i].Status | Should -BeLike $Status[$i] }
        # Every run but the last ended in a restart.
        @($runs | ForEach-Object { $_.ExitCode }) | Should -Be @(@($Launchers | Select-Object -Skip 1 | ForEach-Object { 3010 }) + 0)
        $boxes = @($runs | ForEach-Object { $_.Boxes })
        $expected = @(if ($row['Boxes']) { $row['Boxes'] })
        $boxes.Count | Should -Be $expected.Count -Because "the boxes shown were: $($boxes -join ' | ')"
        for ($i = 0; $i -lt $boxes.Count; $i++) { $boxes[$i] | Should -BeLike $expected[$i] }
        $Scripts[(Get-Sha256Hex -LiteralPath $player.Exe)].Version | Should -Be $Running -Because 'the exe in place is that version''s bytes'
        @(Get-Staged $player.Bin | ForEach-Object { $Scripts[(Get-Sha256Hex -LiteralPath $_)].Version }) -join ' ' | Should -BeExactly ($Staged -join ' ')
        if ($row['SerialOf']) {
            $serials = Get-Content -Raw -LiteralPath ([IO.Path]::Combine($player.AppData, 'Hollowmere', 'manifest-serials.json')) | ConvertFrom-Json
            $serials."$($nginx.BaseUri) key $(Get-KeyFingerprint $row['SerialOf'].Key)" | Should -Be $row['SerialOf'].Serial
        }
    }
}
