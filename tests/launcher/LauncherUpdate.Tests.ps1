# The launcher keeps itself current: CHECK / REPAIR of a launcher built with
# keys follows the signed manifest's `launcher` member before the game folder,
# downloads a launcher that differs from its own exe beside it as
# <stem>.<sha256>.exe (the exe puts it in place at its next start), restarts
# at once for a required one, and refuses what it must: a build that failed
# here, a folder it cannot write, a launcher that trusts a withdrawn key. At
# start it records what the exe reports in HOLLOWMERE_LAUNCHER_EVENT. "The
# exe" here is a file standing in for it (HOLLOWMERE_LAUNCHER_EXE); the real
# exe's swap is tested under Wine. Run with SSL_CERT_FILE at the test CA.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $VectorDir = [IO.Path]::Combine((Get-RepoRoot), 'tests', 'signing')
    function New-StampedLauncher([string]$Name, [string[]]$Keys, [string[]]$Revoked = @(), [string]$PublicHost = 'hollowmere.example') {
        $path = [IO.Path]::Combine($TestDrive, 'stamped', $Name, 'HollowmereLauncher.ps1')
        $pem = { param($names) @($names | ForEach-Object { [IO.Path]::Combine($VectorDir, "$_.pub.pem") }) -join ';' }
        $output = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$path" "-DPUBLIC_HOST=$PublicHost" "-DLAN_SERVER=192.168.77.10" `
            "-DMANIFEST_KEYS=$(& $pem $Keys)" "-DREVOKED_KEYS=$(& $pem $Revoked)" -P ([IO.Path]::Combine((Get-RepoRoot), 'cmake', 'stamp.cmake')) 2>&1
        if ($LASTEXITCODE -ne 0) { throw "stamping failed: $output" }
        $path
    }
    $SignedLauncher = New-StampedLauncher 'signed' @('primary', 'recovery')
    $RevokingLauncher = New-StampedLauncher 'revoking' @('primary', 'recovery') @('stranger')
    $KeylessLauncher = Get-LauncherPath

    function Get-Fingerprint([string]$Name) {
        $pem = [IO.File]::ReadAllText([IO.Path]::Combine($VectorDir, "$Name.pub.pem"))
        $der = [Convert]::FromBase64String(($pem -replace '-----[A-Z ]+-----', '' -replace '\s', ''))
        Get-Sha256Hex -Bytes $der
    }
    $Fingerprints = @{ primary = Get-Fingerprint 'primary'; recovery = Get-Fingerprint 'recovery'; stranger = Get-Fingerprint 'stranger' }

    function New-Signature([byte[]]$Bytes, [string]$Key = 'primary') {
        $rsa = [Security.Cryptography.RSA]::Create()
        try {
            $rsa.ImportFromPem([IO.File]::ReadAllText([IO.Path]::Combine($VectorDir, "$Key.key.pem")))
            , $rsa.SignData($Bytes, [Security.Cryptography.HashAlgorithmName]::SHA256, [Security.Cryptography.RSASignaturePadding]::Pkcs1)
        } finally {
            $rsa.Dispose()
        }
    }

    # The published tree: one game file, and launcher version 0.3.0's exe as a blob.
    $PublishedRoot = [IO.Path]::Combine($TestDrive, 'published')
    $PublishedTree = Publish-PatchTree -Root $PublishedRoot -Files ([ordered]@{ 'data/a.pak' = 3000 })
    $OldExe = New-TestBytes 200000 -Seed 11
    $NewExe = New-TestBytes 300000 -Seed 12
    $NewSha = Get-Sha256Hex -Bytes $NewExe
    [IO.File]::WriteAllBytes([IO.Path]::Combine($PublishedRoot, 'launcher', 'files', "$NewSha.bin"), $NewExe)
    $Nginx = Start-NginxPatchServer -Root $PublishedRoot
    $ManifestFile = [IO.Path]::Combine($PublishedRoot, 'launcher', 'manifest.json')

    # A release naming a launcher; $Launcher: members over the defaults
    # (version 0.3.0, the new exe, keys primary and recovery), or $null for none.
    function New-ReleaseBytes([long]$Serial = 7, $Launcher = @{}, $Entries = $PublishedTree.Entries) {
        $files = ConvertTo-Json -InputObject @(foreach ($e in $Entries) {
                [ordered]@{ path = $e.path; sha256 = $e.sha256; size = $e.size; blob = $e.blob } }) -Depth 3 -Compress
        $text = "{`"schema`": 1, `"version`": `"4.8.2`", `"serial`": $Serial"
        if ($null -ne $Launcher) {
            $member = [ordered]@{ version = '0.3.0'; size = $NewExe.Length; sha256 = $NewSha; blob = "$NewSha.bin"; required = $false
                keys = @($Fingerprints.primary, $Fingerprints.recovery) }
            foreach ($name in @($Launcher.psbase.Keys)) { $member[$name] = $Launcher[$name] }
            $text += ", `"launcher`": $(ConvertTo-Json -InputObject $member -Compress)"
        }
        , [Text.Encoding]::UTF8.GetBytes("$text, `"files`": $files}`n")
    }

    function Set-Release([byte[]]$Manifest, [string]$Key = 'primary') {
        [IO.File]::WriteAllBytes($ManifestFile, $Manifest)
        [IO.File]::WriteAllBytes($ManifestFile + '.sig', (New-Signature $Manifest $Key))
    }

    # A folder with a stand-in exe of $Bytes; returns its path.
    function New-ExeFolder([string]$Name, [byte[]]$Bytes = $OldExe) {
        $folder = [IO.Path]::Combine($TestDrive, 'exe', $Name)
        [void][IO.Directory]::CreateDirectory($folder)
        $exe = [IO.Path]::Combine($folder, 'HollowmereLauncher.exe')
        [IO.File]::WriteAllBytes($exe, $Bytes)
        $exe
    }

    function Get-Names([string]$Folder) { @([IO.Directory]::GetFiles($Folder) | ForEach-Object { [IO.Path]::GetFileName($_) } | Sort-Object) }
    function Get-LogText($Run) { [IO.File]::ReadAllText([IO.Path]::Combine($Run.AppData, 'Hollowmere', 'launcher.log')) }
    function Get-BlobRequests([string]$Sha = $NewSha) { @(Get-Content -LiteralPath $Nginx.AccessLog | Where-Object { $_ -match "/launcher/files/$Sha\.bin" }) }

    # One launcher run: CHECK / REPAIR once against $BaseUri, the path box
    # holding $Game ('' for none chosen); returns the run.
    function Invoke-LauncherCheck {
        param([string]$Exe, [string]$Game = '', [string]$Path = $SignedLauncher, [string]$BaseUri = $Nginx.BaseUri,
            [hashtable]$Environment = @{}, [string]$AppData = $null, [switch]$AllowHandlerErrors)
        $variables = @{ HOLLOWMERE_LAUNCHER_EXE = $Exe }
        foreach ($key in $Environment.Keys) { $variables[$key] = $Environment[$key] }
        if ($AppData) { $variables["APPDATA"] = $AppData }
        Invoke-Launcher -Path $Path -Environment $variables -AllowHandlerErrors:$AllowHandlerErrors -Scenario {
            Use-PatchServer $BaseUri
            Send-Text $txtPath $Game
            Send-Click $btnCheck
            @{ Status = $lblStatus.Text; Planned = $script:Planned.Count; Closed = $window.IsClosed }
        }
    }
}

AfterAll {
    Stop-AllTestServers
}

Describe 'The launcher member by the rule it shares with the publisher (tests/manifest-cases.json, self rows)' {
    BeforeAll {
        # Every row with a self verdict, signed by the primary key, checked in
        # one run of a launcher with keys that was not started from an exe.
        $rows = @((Get-Content -Raw -LiteralPath ([IO.Path]::Combine((Get-RepoRoot), 'tests', 'manifest-cases.json')) |
                    ConvertFrom-Json).cases | Where-Object { $null -ne $_.self })
        $routes = @{}
        for ($i = 0; $i -lt $rows.Count; $i++) {
            $bytes = [Text.UTF8Encoding]::new($false).GetBytes($rows[$i].manifest)
            $routes["/cases/$i.json"] = @{ ContentType = 'application/json; charset=utf-8'; Body = $bytes }
            $routes["/cases/$i.json.sig"] = @{ Body = (New-Signature $bytes) }
        }
        $server = Start-ProgrammableServer -Routes $routes
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'shared-self'))
        $base = $server.BaseUri
        $count = $rows.Count
        $run = Invoke-Launcher -Path $SignedLauncher -Scenario {
            Use-PatchServer $base
            Send-Text $txtPath $game
            $results = New-Object System.Collections.Generic.List[object]
            for ($i = 0; $i -lt $count; $i++) {
                [IO.File]::Delete($script:SerialFile)
                [IO.File]::Delete($script:LogFile)
                $script:ManifestUri = "$base/cases/$i.json"
                Send-Click $btnCheck
                $results.Add(@{ Status = $lblStatus.Text; Log = [IO.File]::ReadAllText($script:LogFile) })
            }
            , $results.ToArray()
        }
        $results = $run.Output[0]
    }

    AfterAll {
        $server.Stop()
    }

    It '<Self>: <Case>' -ForEach @(
        $cases = @((Get-Content -Raw -LiteralPath ([IO.Path]::Combine($PSScriptRoot, '..', 'manifest-cases.json')) |
                    ConvertFrom-Json).cases | Where-Object { $null -ne $_.self })
        for ($i = 0; $i -lt $cases.Count; $i++) { @{ Index = $i; Case = $cases[$i].case; Self = $cases[$i].self; Publisher = $cases[$i].publisher } }
    ) {
        $result = $results[$Index]
        # The member never stops the game files' check.
        $result.Status | Should -BeExactly '1 file(s) require update or repair. Click APPLY UPDATES.'
        if ($Self -eq 'ok') {
            $result.Log | Should -Match 'launcher: the manifest names launcher '
            $result.Log | Should -Match 'launcher: launcher .* not applied: this launcher was not started from its exe'
            $result.Log | Should -Not -Match 'member is ignored'
        } else {
            $result.Log | Should -Match ([regex]::Escape("launcher: the manifest's launcher member is ignored: $Self"))
            $result.Log | Should -Not -Match 'launcher: the manifest names launcher '
        }
        if ($Publisher -eq 'ok') { $Self | Should -Be 'ok' -Because 'the publisher writes what every launcher with keys follows' }
    }
}

Describe 'CHECK / REPAIR follows the launcher member first' {
    BeforeEach {
        $Game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game'))
    }

    It '<Case>' -ForEach @(
        @{ Case = 'a launcher that differs is staged beside the exe; the game is checked and the status says when it starts'
            Member = @{}; Staged = $true; Restart = $false
            Status = '1 file(s) require update or repair. Click APPLY UPDATES. Launcher 0.3.0 is ready; it starts the next time you open the launcher.' }
        @{ Case = 'the launcher running is the one named: nothing downloaded'
            Member = @{}; ExeBytes = 'new'; Staged = $false; Restart = $false
            Status = '1 file(s) require update or repair. Click APPLY UPDATES.'; Log = 'launcher: launcher 0.3.0 is the one running' }
        @{ Case = 'a required launcher with no game folder chosen: staged, a box, the window closes, exit code RESTART'
            Member = @{ required = $true }; NoGame = $true; Staged = $true; Restart = $true
            Status = 'Launcher 0.3.0 is ready; restarting...' }
        @{ Case = 'a rollback to an older launcher is followed like any other (SHA-256, not version, decides)'
            Member = @{ version = '0.1.0' }; Staged = $true; Restart = $false
            Status = '1 file(s) require update or repair. Click APPLY UPDATES. Launcher 0.1.0 is ready; it starts the next time you open the launcher.' }
        @{ Case = 'a launcher without keys logs the update and never stages it'
            Member = @{ required = $true }; Build = 'keyless'; Staged = $false; Restart = $false
            Status = '1 file(s) require update or repair. Click APPLY UPDATES.'; Log = 'launcher: launcher 0.3.0 is available, not applied: this launcher takes unsigned manifests' }
        @{ Case = 'a launcher trusting a withdrawn key is refused'
            Member = @{ keys = @('primary', 'stranger') }; Build = 'revoking'; Staged = $false; Restart = $false
            Status = '1 file(s) require update or repair. Click APPLY UPDATES. Launcher 0.3.0 is refused: it trusts a signing key that was withdrawn.' }
        @{ Case = 'a required launcher trusting a withdrawn key ends the check'
            Member = @{ required = $true; keys = @('stranger', 'recovery') }; Build = 'revoking'; Staged = $false; Restart = $false
            Status = 'ERROR: This patch needs a newer launcher. Launcher 0.3.0 is refused: it trusts a signing key that was withdrawn.'; Planned = 0 }
    ) {
        # Optional members by the row itself: a name the row lacks would be taken from an outer scope.
        $row = $_
        $exe = New-ExeFolder "plain-$($Case.GetHashCode())" $(if ($row['ExeBytes'] -eq 'new') { $NewExe } else { $OldExe })
        $folder = [IO.Path]::GetDirectoryName($exe)
        # Keys are named in the table (the fingerprints are known only once BeforeAll ran).
        $launcherMembers = @{}
        # psbase: a table with a member named keys would answer .Keys with its value.
        foreach ($name in @($Member.psbase.Keys)) { $launcherMembers[$name] = if ($name -eq 'keys') { @($Member['keys'] | ForEach-Object { $Fingerprints[$_] }) } else { $Member[$name] } }
        $launcher = switch ([string]$row['Build']) { 'keyless' { $KeylessLauncher } 'revoking' { $RevokingLauncher } default { $SignedLauncher } }
        Set-Release (New-ReleaseBytes -Launcher $launcherMembers)
        $before = (Get-BlobRequests).Count
        $run = Invoke-LauncherCheck -Exe $exe -Game $(if ($row['NoGame']) { '' } else { $Game }) -Path $launcher
        $state = $run.Output[0]
        $state.Status | Should -BeExactly $Status
        $stagedName = "HollowmereLauncher.$NewSha.exe"
        if ($Staged) {
            Get-Names $folder | Should -Be (@('HollowmereLauncher.exe', $stagedName) | Sort-Object)
            [IO.File]::ReadAllBytes([IO.Path]::Combine($folder, $stagedName)) | Should -Be $NewExe
            (Get-BlobRequests).Count | Should -BeGreaterThan $before
        } else {
            Get-Names $folder | Should -Be @('HollowmereLauncher.exe')
            (Get-BlobRequests).Count | Should -Be $before
        }
        [IO.File]::ReadAllBytes($exe) | Should -Be $(if ($row['ExeBytes'] -eq 'new') { $NewExe } else { $OldExe }) -Because 'the script never touches the exe'
        $state.Closed | Should -Be $Restart
        $run.ExitCode | Should -Be $(if ($Restart) { 3010 } else { 0 })
        if ($Restart) {
            $run.MessageBoxes.Text | Should -Be @('This patch needs launcher 0.3.0. The launcher restarts now.')
            $state.Planned | Should -Be 0 -Because 'the game folder is not looked at'
        }
        if ($null -ne $row['Planned']) { $state.Planned | Should -Be $row['Planned'] }
        if ($row['Log']) { Get-LogText $run | Should -Match ([regex]::Escape($row['Log'])) }
    }

    It 'a staged launcher the manifest no longer names is removed' {
        $exe = New-ExeFolder 'stale'
        $folder = [IO.Path]::GetDirectoryName($exe)
        $other = 'HollowmereLauncher.' + ('d' * 64) + '.exe'
        [IO.File]::WriteAllBytes([IO.Path]::Combine($folder, $other), [byte[]](1, 2, 3))
        [IO.File]::WriteAllBytes([IO.Path]::Combine($folder, 'HollowmereLauncher.previous.exe'), $OldExe)
        Set-Release (New-ReleaseBytes -Launcher $null)
        $run = Invoke-LauncherCheck -Exe $exe -Game $Game
        $run.Output[0].Status | Should -BeExactly '1 file(s) require update or repair. Click APPLY UPDATES.'
        Get-Names $folder | Should -Be @('HollowmereLauncher.exe', 'HollowmereLauncher.previous.exe')
        Get-LogText $run | Should -Match ([regex]::Escape("launcher: removed $other, which the manifest no longer names"))
    }

    It 'a renamed launcher stages under its own stem, and a second CHECK finds it staged without a request' {
        $folder = [IO.Path]::Combine($TestDrive, 'exe', 'renamed')
        [void][IO.Directory]::CreateDirectory($folder)
        $exe = [IO.Path]::Combine($folder, 'Hollowmere.exe')
        [IO.File]::WriteAllBytes($exe, $OldExe)
        Set-Release (New-ReleaseBytes)
        $before = (Get-BlobRequests).Count
        $appData = [IO.Path]::Combine($TestDrive, 'renamed-appdata')
        [void](Invoke-LauncherCheck -Exe $exe -Game $Game -AppData $appData)
        $run = Invoke-LauncherCheck -Exe $exe -Game $Game -AppData $appData
        Get-Names $folder | Should -Be (@('Hollowmere.exe', "Hollowmere.$NewSha.exe") | Sort-Object)
        (Get-BlobRequests).Count | Should -Be ($before + 1)
        Get-LogText $run | Should -Match ([regex]::Escape("launcher: launcher 0.3.0 is staged already as Hollowmere.$NewSha.exe"))
    }
}

Describe 'A required restart keeps what the player asked for' {
    BeforeAll {
        # The launcher itself talks to nginx here: the check after the restart
        # starts before a scenario could point it anywhere.
        $ServerHost = ([Uri]$Nginx.BaseUri).Authority
        $ServerLauncher = New-StampedLauncher 'server' @('primary', 'recovery') -PublicHost $ServerHost
        $OldSha = Get-Sha256Hex -Bytes $OldExe
        # A release a new folder can be installed from: it has the client file.
        $client = New-TestBytes 5000 -Seed 13
        $clientSha = Get-Sha256Hex -Bytes $client
        [IO.File]::WriteAllBytes([IO.Path]::Combine($PublishedRoot, 'launcher', 'files', "$clientSha.bin"), $client)
        $Entries = @($PublishedTree.Entries) + @([pscustomobject]@{ path = 'bin64/vesk.bin'; sha256 = $clientSha; size = $client.Length; blob = "$clientSha.bin" })
        function Get-ManifestRequests { @(Get-Content -LiteralPath $Nginx.AccessLog | Where-Object { $_ -match 'GET /launcher/manifest\.json ' }).Count }
        # A start of the launcher with the exe's event; the scenario only looks.
        function Invoke-LauncherStart([string]$Exe, [string]$AppData, [string]$Line) {
            $run = Invoke-Launcher -Path $ServerLauncher -Environment @{ HOLLOWMERE_LAUNCHER_EXE = $Exe; HOLLOWMERE_LAUNCHER_EVENT = $Line; APPDATA = $AppData } -Scenario {
                @{ Status = $lblStatus.Text; Version = $lblVersion.Text; Box = $txtPath.Text; Planned = $script:Planned.Count }
            }
            $run.Output[0]
        }
    }

    It '<Case>' -ForEach @(
        @{ Case = 'an installed game: its folder is saved before the restart, and the new launcher checks it again at once'
            Kind = 'installed'; Saved = $true; Report = 'updated <old> <new>'; Promote = $true; Resumed = $true
            Version = 'GAME PATCH: 4.8.2    |    FILES TO UPDATE: 2'; Status = '2 file(s) require update or repair. Click APPLY UPDATES.' }
        @{ Case = 'a new folder to install into: not saved (INSTALL saves it), yet the new launcher checks that folder again'
            Kind = 'new'; Saved = $false; Report = 'updated <old> <new>'; Promote = $true; Resumed = $true
            Version = 'GAME PATCH: 4.8.2    |    NOT INSTALLED: 2 FILES, *'; Status = 'The game is not installed here: 2 files, *. Click INSTALL.' }
        @{ Case = 'the new launcher could not start: the old one says so and checks nothing'
            Kind = 'installed'; Saved = $true; Report = 'start-failed <new> 225'; Promote = $false; Resumed = $false
            Version = 'GAME PATCH: NOT CHECKED'; Status = 'The new launcher could not be started (Windows error 225; *' }
        @{ Case = 'the exe put another build in place than the one the restart was for: nothing checked'
            Kind = 'installed'; Saved = $true; Report = "updated <old> $('c' * 64)"; Promote = $true; Resumed = $false
            Version = 'GAME PATCH: NOT CHECKED'; Status = 'Launcher updated to *.' }
    ) {
        $name = "restart-$($Case.GetHashCode())"
        $exe = New-ExeFolder $name
        $appData = [IO.Path]::Combine($TestDrive, "$name-appdata")
        $folder = [IO.Path]::Combine($TestDrive, "$name-game")
        if ($Kind -eq 'installed') { [void](New-GameFolder -Path $folder) }
        Set-Release (New-ReleaseBytes -Launcher @{ required = $true } -Entries $Entries)

        $before = Invoke-Launcher -Path $ServerLauncher -Environment @{ HOLLOWMERE_LAUNCHER_EXE = $exe; APPDATA = $appData } -Scenario {
            Send-Text $txtPath $folder
            Send-Click $btnCheck
        }
        $before.ExitCode | Should -Be 3010
        $settings = [IO.Path]::Combine($appData, 'Hollowmere', 'launcher-settings.json')
        if ($Saved) {
            (Get-Content -Raw -LiteralPath $settings | ConvertFrom-Json).gamePath | Should -BeExactly $folder
        } else {
            [IO.File]::Exists($settings) | Should -BeFalse -Because 'a folder is saved for an install only once the player confirms it'
        }

        # What the exe does next: the staged launcher takes the exe's name and runs.
        $staged = [IO.Path]::Combine([IO.Path]::GetDirectoryName($exe), "HollowmereLauncher.$NewSha.exe")
        if ($Promote) { [IO.File]::Move($staged, $exe, $true) }
        $requests = Get-ManifestRequests
        $after = Invoke-LauncherStart $exe $appData $Report.Replace('<old>', $OldSha).Replace('<new>', $NewSha)
        $after.Version | Should -BeLike $Version
        $after.Status | Should -BeLike $Status
        (Get-ManifestRequests) | Should -Be ($requests + [int]$Resumed)
        if ($Resumed) {
            $after.Box | Should -BeExactly $folder
            Get-Content -Raw -LiteralPath ([IO.Path]::Combine($appData, 'Hollowmere', 'launcher.log')) |
                Should -Match ([regex]::Escape("launcher: checking again for $folder, as asked before the restart"))
        }

        # Only the first start after the restart resumes.
        $again = Invoke-LauncherStart $exe $appData "updated $OldSha $NewSha"
        $again.Version | Should -BeExactly 'GAME PATCH: NOT CHECKED'
        (Get-ManifestRequests) | Should -Be ($requests + [int]$Resumed)
    }
}

Describe 'A launcher blob that cannot be had' {
    BeforeAll {
        $Game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'hostile-game'))
        $NewFile = [IO.Path]::Combine($TestDrive, 'new.exe')
        [IO.File]::WriteAllBytes($NewFile, $NewExe)
    }

    It '<Case>: nothing staged, a note (a refusal when required)' -ForEach @(
        @{ Case = 'wrong bytes'; Route = @{ BodyFile = '<new>'; FlipByte = 1000 } }
        @{ Case = 'cut short'; Route = @{ BodyFile = '<new>'; CloseAfter = 100000 } }
        @{ Case = 'a 206 to a plain request'; Route = @{ Status = 206; BodyFile = '<new>'; Headers = @{ 'Content-Range' = "bytes 0-99/$($NewExe.Length)" } } }
        @{ Case = 'a redirect to http'; Route = @{ Status = 302; Redirect = 'http://127.0.0.1:9/x.bin' } }
        @{ Case = 'a 404'; Route = @{ Status = 404 } }
        @{ Case = 'required, wrong bytes'; Route = @{ BodyFile = '<new>'; FlipByte = 1000 }; Required = $true }
    ) {
        $route = @{}
        foreach ($key in $Route.Keys) { $route[$key] = if ($Route[$key] -eq '<new>') { $NewFile } else { $Route[$key] } }
        $manifest = New-ReleaseBytes -Launcher @{ required = [bool]$Required }
        $server = Start-ProgrammableServer -Routes @{
            '/launcher/manifest.json'             = @{ ContentType = 'application/json'; Body = $manifest }
            '/launcher/manifest.json.sig'         = @{ Body = (New-Signature $manifest) }
            "/launcher/files/$NewSha.bin"         = $route
            "/launcher/files/$($PublishedTree.Entries[0].blob)" = @{ BodyFile = $PublishedTree.Entries[0].BlobFile }
        }
        try {
            $exe = New-ExeFolder "hostile-$($Case -replace '\W', '-')"
            $folder = [IO.Path]::GetDirectoryName($exe)
            $run = Invoke-LauncherCheck -Exe $exe -Game $Game -BaseUri $server.BaseUri
            $status = $run.Output[0].Status
            if ($Required) {
                $status | Should -BeLike 'ERROR: This patch needs a newer launcher. Launcher 0.3.0 could not be downloaded: *'
                $run.Output[0].Planned | Should -Be 0
            } else {
                $status | Should -BeLike '1 file(s) require update or repair. Click APPLY UPDATES. Launcher 0.3.0 could not be downloaded: *'
            }
            @(Get-Names $folder | Where-Object { $_ -like '*.exe' }) | Should -Be @('HollowmereLauncher.exe')
            $run.ExitCode | Should -Be 0
        } finally {
            $server.Stop()
        }
    }
}

Describe 'A folder the launcher cannot write' {
    BeforeAll {
        $Game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'readonly-game'))
        $Volume = [IO.Path]::Combine($TestDrive, 'readonly')
        Mount-TestVolume $Volume 4194304
        $Exe = [IO.Path]::Combine($Volume, 'HollowmereLauncher.exe')
        [IO.File]::WriteAllBytes($Exe, $OldExe)
        & mount -o remount,ro $Volume
        if ($LASTEXITCODE -ne 0) { throw "remount read-only failed ($LASTEXITCODE)" }
    }

    AfterAll {
        Dismount-TestVolume $Volume
    }

    It '<Case>' -ForEach @(
        @{ Case = 'a note with where to put the launcher'; Required = $false
            Status = "1 file(s) require update or repair. Click APPLY UPDATES. Launcher 0.3.0 is available, but <folder> cannot be written without administrator rights. Move HollowmereLauncher.exe to a folder of yours, or download it from <host>." }
        @{ Case = 'required: the check is refused with the same words'; Required = $true
            Status = "ERROR: This patch needs a newer launcher. Launcher 0.3.0 is available, but <folder> cannot be written without administrator rights. Move HollowmereLauncher.exe to a folder of yours, or download it from <host>." }
    ) {
        Set-Release (New-ReleaseBytes -Launcher @{ required = $Required })
        $before = (Get-BlobRequests).Count
        $run = Invoke-LauncherCheck -Exe $Exe -Game $Game
        $run.Output[0].Status | Should -BeExactly $Status.Replace('<folder>', $Volume).Replace('<host>', $Nginx.BaseUri)
        (Get-BlobRequests).Count | Should -Be $before
        Get-Names $Volume | Should -Be @('HollowmereLauncher.exe')
    }
}

Describe 'At start, what the exe reports' {
    BeforeAll {
        $Game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'event-game'))
        $FailedSha = 'e' * 64
    }

    It '<Event>: "<Status>"' -ForEach @(
        @{ Event = "updated $('0' * 64) <new>"; Status = 'Launcher updated to 0.1.0.'; Bad = $false }
        @{ Event = "rolled-back <new> 1"; Status = 'The new launcher failed on its first start (status 1); the previous launcher was put back and that build will not be tried again.'; Bad = $true }
        @{ Event = "start-failed <new> 225"; Status = 'The new launcher could not be started (Windows error 225; antivirus or an app control policy may block it); this launcher keeps running. CHECK / REPAIR tries it once more.'; Bad = $false }
        @{ Event = "promote-failed <new> 5"; Status = 'The new launcher could not take the place of the old one (Windows error 5), perhaps because another launcher was still open; it finishes at the next start.'; Bad = $false }
        @{ Event = "staged-damaged <new>"; Status = 'A downloaded launcher update was damaged and was removed; CHECK / REPAIR downloads it again.'; Bad = $false }
    ) {
        $exe = New-ExeFolder "event-$($Event.Split(' ')[0])"
        $folder = [IO.Path]::GetDirectoryName($exe)
        $failed = [IO.Path]::Combine($folder, "HollowmereLauncher.$NewSha.failed")
        [IO.File]::WriteAllBytes($failed, $NewExe)
        $appData = [IO.Path]::Combine($TestDrive, "event-appdata-$(Get-Random)")
        $line = $Event.Replace('<new>', $NewSha)
        $run = Invoke-Launcher -Path $SignedLauncher -Environment @{ HOLLOWMERE_LAUNCHER_EXE = $exe; HOLLOWMERE_LAUNCHER_EVENT = $line; APPDATA = $appData } -Scenario {
            $lblStatus.Text
        }
        $run.Output[0] | Should -BeExactly $Status
        Get-LogText $run | Should -Match ([regex]::Escape("launcher: event from the exe: $line"))
        [IO.File]::Exists($failed) | Should -BeFalse -Because 'a .failed file is deleted once recorded'
        $record = Get-Content -Raw ([IO.Path]::Combine($appData, 'Hollowmere', 'launcher-update.json')) | ConvertFrom-Json
        [bool]$record.bad.$NewSha | Should -Be $Bad

        # And what CHECK / REPAIR then does with that build.
        Set-Release (New-ReleaseBytes)
        $before = (Get-BlobRequests).Count
        $check = Invoke-LauncherCheck -Exe $exe -Game $Game -AppData $appData
        if ($Bad) {
            $check.Output[0].Status | Should -BeExactly ("1 file(s) require update or repair. Click APPLY UPDATES. Launcher 0.3.0 could not run on this PC " +
                "(its first start ended with status 1); download the launcher again from $($Nginx.BaseUri).")
            (Get-BlobRequests).Count | Should -Be $before -Because 'a build that failed here is never tried again'
        } else {
            (Get-BlobRequests).Count | Should -Be ($before + 1)
        }
    }

    It 'a build that cannot be started twice is never tried again; a required one is refused' {
        $exe = New-ExeFolder 'twice'
        $appData = [IO.Path]::Combine($TestDrive, 'twice-appdata')
        foreach ($n in 1, 2) {
            [void](Invoke-Launcher -Path $SignedLauncher -Environment @{ HOLLOWMERE_LAUNCHER_EXE = $exe; HOLLOWMERE_LAUNCHER_EVENT = "start-failed $NewSha 225"; APPDATA = $appData } -Scenario {})
        }
        $record = Get-Content -Raw ([IO.Path]::Combine($appData, 'Hollowmere', 'launcher-update.json')) | ConvertFrom-Json
        $record.attempts.$NewSha | Should -Be 2
        $record.bad.$NewSha | Should -BeExactly 'Windows refused to start it (error 225)'
        Set-Release (New-ReleaseBytes -Launcher @{ required = $true })
        $before = (Get-BlobRequests).Count
        $run = Invoke-LauncherCheck -Exe $exe -Game $Game -AppData $appData
        $run.Output[0].Status | Should -BeExactly ("ERROR: This patch needs a newer launcher. Launcher 0.3.0 could not run on this PC " +
            "(Windows refused to start it (error 225)); download the launcher again from $($Nginx.BaseUri).")
        (Get-BlobRequests).Count | Should -Be $before
        $run.ExitCode | Should -Be 0
    }
}

Describe 'Serials are judged per signing key' {
    It 'a thief''s huge serial under one key blocks neither a release signed by the other nor a launcher that no longer pins it' {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'serial-game'))
        $appData = [IO.Path]::Combine($TestDrive, 'serial-appdata')
        $steps = @(
            @{ Serial = 9007199254740991; Key = 'primary'; Path = $SignedLauncher; Accepted = $true }    # the thief, with the primary key
            @{ Serial = 8; Key = 'primary'; Path = $SignedLauncher; Accepted = $false }                  # the operator's next primary-signed release
            @{ Serial = 9; Key = 'recovery'; Path = $SignedLauncher; Accepted = $true }                  # the recovery release
            @{ Serial = 8; Key = 'recovery'; Path = $SignedLauncher; Accepted = $false }                 # an older recovery-signed one served again
            @{ Serial = 10; Key = 'stranger'; Path = (New-StampedLauncher 'new-keys' @('stranger', 'recovery')); Accepted = $true }  # the new launcher's new key
        )
        foreach ($step in $steps) {
            Set-Release (New-ReleaseBytes -Serial $step.Serial -Launcher $null) $step.Key
            $status = (Invoke-LauncherCheck -Exe '' -Game $game -AppData $appData -Path $step.Path).Output[0].Status
            if ($step.Accepted) {
                $status | Should -BeExactly '1 file(s) require update or repair. Click APPLY UPDATES.' -Because "serial $($step.Serial) by $($step.Key)"
            } else {
                $status | Should -BeLike 'ERROR: Patch manifest is older than one this PC already accepted*' -Because "serial $($step.Serial) by $($step.Key)"
            }
        }
        $record = Get-Content -Raw ([IO.Path]::Combine($appData, 'Hollowmere', 'manifest-serials.json')) | ConvertFrom-Json
        $record.($Nginx.BaseUri) | Should -Be 9007199254740991 -Because 'launchers before per-key records read the highest'
        $record."$($Nginx.BaseUri) key $($Fingerprints.recovery)" | Should -Be 9
        $record."$($Nginx.BaseUri) key $($Fingerprints.stranger)" | Should -Be 10
    }
}
