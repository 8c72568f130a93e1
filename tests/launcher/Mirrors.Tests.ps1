# APPLY UPDATES with file store mirrors: a blob that the public host cannot
# serve (no connection, no answer or no data in time, a 404 or a 5xx) comes
# from the next host, and a host that failed is asked last for the rest of the
# run; a wrong body fails the run as ever; the manifest comes from the public
# host alone. The public host is the programmable server, the mirror nginx
# with the deployment's configuration. Run with SSL_CERT_FILE pointing at the
# test CA.

BeforeDiscovery {
    $Messages = Import-PowerShellDataFile ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PlayerMessages.psd1'))
}

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $publishRoot = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-mirrors-' + [Guid]::NewGuid().ToString('N'))
    [void][IO.Directory]::CreateDirectory($publishRoot)
    $tree = Publish-PatchTree -Root $publishRoot -Version '4.8.3' -Files ([ordered]@{
        'data/big.pak' = 600000; 'a.pak' = 30000; 'b.pak' = 20000; 'c.pak' = 25000; 'd.pak' = 15000; 'e.pak' = 10000 })
    $big = $tree.Entries[0]
    $primary = Start-ProgrammableServer -Routes (New-TreeRoutes $tree)
    # A second mirror that answers every request with 503.
    $failing = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 503 } }
    $nginx = Start-NginxPatchServer -Root $publishRoot
    $nginxHost = "localhost:$($nginx.Port)"

    function New-MirrorGame {
        New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N'))) -Files ([ordered]@{
            'data/big.pak' = 'old big'; 'a.pak' = 'old a' })
    }

    # CHECK and APPLY with the public host at $From and the mirrors given
    # (host:port); -StopFrom stops that server between the two, so that the
    # blobs meet a refused connection. Returns the status line, the launcher
    # log's events and the lines nginx logged meanwhile.
    function Invoke-MirrorApply {
        param([string]$Game, $From, [string[]]$MirrorHosts, [double]$StallLimit = 60, [switch]$StopFrom)
        $logged = @([IO.File]::ReadAllLines($nginx.AccessLog)).Count
        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $From.BaseUri
            $script:Mirrors = $MirrorHosts
            $script:StallSeconds = $StallLimit
            Send-Text $txtPath $Game
            Send-Click $btnCheck
            if ($StopFrom) { $From.Stop() }
            Send-Click $btnUpdate
            @{ Status = $lblStatus.Text }
        }
        $events = @([IO.File]::ReadAllLines([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher.log')) | ForEach-Object { $_.Substring(29) })
        [pscustomobject]@{ Status = $run.Output[0].Status; Events = $events
            NginxLines = @([IO.File]::ReadAllLines($nginx.AccessLog) | Select-Object -Skip $logged) }
    }

    # The nginx lines that asked for an entry's blob.
    function Select-BlobLines([string[]]$Lines, $Entry) { @($Lines | Where-Object { $_ -like "*/launcher/files/$($Entry.blob) *" }) }

    function Assert-Installed([string]$Game) {
        foreach ($e in $tree.Entries) {
            Get-Sha256Hex -LiteralPath (Get-GameFile $Game $e.path) | Should -BeExactly $e.sha256 -Because "$($e.path) is installed"
        }
        Get-DownloadLeftover $Game | Should -BeNullOrEmpty
    }
}

AfterAll {
    Stop-AllTestServers
    Remove-Item -LiteralPath $publishRoot -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'A blob the public host cannot serve comes from the mirror: the public host <Case>' -ForEach @(
    @{ Case = 'refuses connections'; Stop = $true; Why = '\S' }
    @{ Case = 'answers 404'; Answer = @{ Status = 404 }; Why = 'answered 404 Not Found$' }
    @{ Case = 'answers 503'; Answer = @{ Status = 503 }; Why = 'answered 503 Service Unavailable$' }
    @{ Case = 'answers 500'; Answer = @{ Status = 500 }; Why = 'answered 500 Internal Server Error$' }
    # Long enough for nginx to answer on a loaded machine: a stall there would
    # send the file back to the public host.
    @{ Case = 'sends no headers'; Answer = @{ HeaderDelayMs = 15000 }; Stall = 3
        Why = 'Download stalled: the server did not answer within 3 seconds\.$' }
    @{ Case = 'stalls in the body'; Answer = @{ StallAfter = 262144 }; Stall = 3; Resumed = $true
        Why = 'Download stalled: no data received for 3 seconds\.$' }
    # A small file's body is copied whole: what the stalled copy wrote goes,
    # and the mirror sends all of it.
    @{ Case = 'stalls in the body of a small file'; Subject = 'a.pak'; Answer = @{ StallAfter = 16384 }; Stall = 3
        Why = 'Download stalled: no data received for 3 seconds\.$' }
) {
    It 'installs every file, the one it cannot serve from nginx, and logs why the public host was skipped' {
        $subject = if ($Subject) { $tree.Entries | Where-Object path -EQ $Subject } else { $big }
        $from = $primary
        if ($Stop) {
            $from = Start-ProgrammableServer -Routes (New-TreeRoutes $tree)
        } else {
            $route = @{ BodyFile = $subject.BlobFile }
            foreach ($k in $Answer.Keys) { $route[$k] = $Answer[$k] }
            $primary.SetRoutes((New-TreeRoutes $tree -Override @{ $subject.path = $route }))
        }
        $stallLimit = if ($Stall) { $Stall } else { 60 }
        $game = New-MirrorGame

        $out = Invoke-MirrorApply $game $from @($nginxHost) $stallLimit -StopFrom:([bool]$Stop)

        $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.3. Ready to play.'
        Assert-Installed $game
        $subjectLines = @(Select-BlobLines $out.NginxLines $subject)
        $subjectLines.Count | Should -Be 1
        if ($Resumed) {
            # The bytes received from the public host stay; nginx sends the rest.
            $subjectLines[0] | Should -Match '" 206 \d+ '
            $subjectLines[0] | Should -Not -Match "`" 206 $($subject.size) "
        } else {
            $subjectLines[0] | Should -Match "`" 200 $($subject.size) "
        }
        @($out.NginxLines | Where-Object { $_ -like '*manifest*' }) | Should -BeNullOrEmpty
        $skipped = @($out.Events | Where-Object { $_ -like "download $($subject.path): localhost:$($from.Port) skipped: *" })
        $skipped.Count | Should -Be 1
        $skipped[0] | Should -Match $Why
        @($out.Events | Where-Object { $_ -match "^download $([regex]::Escape($subject.path)): $($subject.size) bytes in \d+\.\d{3} s from $([regex]::Escape($nginxHost))$" }).Count | Should -Be 1
        # Every file's line names the host that served it.
        foreach ($e in $tree.Entries) {
            @($out.Events | Where-Object { $_ -match "^download $([regex]::Escape($e.path)): $($e.size) bytes in \d+\.\d{3} s from localhost:\d+$" }).Count |
                Should -Be 1 -Because "the log names the host that served $($e.path)"
        }
    }
}

Describe 'A wrong body from the public host: <Case>' -ForEach @(
    @{ Case = 'one byte changed'; Answer = @{ FlipByte = 1000 }; Message = $Messages.HashMismatch }
    @{ Case = 'a short body'; Answer = @{ Body = 'short' }; Message = $Messages.SizeMismatch }
    @{ Case = 'a long body'; Answer = @{ Zeros = 30001 }; Message = $Messages.SizeMismatch }
) {
    It 'fails the run with "<Message>" in its turn, asks no mirror for it and keeps no partial of it' {
        # big.pak, before it, comes from the mirror; a.pak's wrong body is
        # asked for at the same time, from the public host.
        $a = $tree.Entries[1]
        $route = @{ BodyFile = $a.BlobFile }
        foreach ($k in $Answer.Keys) { $route[$k] = $Answer[$k] }
        if ($Answer.ContainsKey('Body') -or $Answer.ContainsKey('Zeros')) { $route.BodyFile = $null }
        $primary.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ Status = 404 }; 'a.pak' = $route }))
        $game = New-MirrorGame

        $out = Invoke-MirrorApply $game $primary @($nginxHost)

        $out.Status | Should -BeExactly "ERROR: $Message"
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $big.sha256
        [IO.File]::ReadAllText((Get-GameFile $game 'a.pak')) | Should -BeExactly 'old a'
        [IO.File]::Exists((Get-DownloadTempPath $game $a)) | Should -BeFalse
        (Select-BlobLines $out.NginxLines $big).Count | Should -Be 1
        Select-BlobLines $out.NginxLines $a | Should -BeNullOrEmpty
        @($out.Events | Where-Object { $_ -like '* skipped: *' }) | Should -Be @("download data/big.pak: localhost:$($primary.Port) skipped: answered 404 Not Found")
        # What stays is the later files' downloads, to be continued.
        $kept = @($tree.Entries | Select-Object -Skip 2 | ForEach-Object { Get-DownloadTempPath $game $_ })
        foreach ($left in Get-DownloadLeftover $game) { $kept | Should -Contain $left }
    }
}

Describe 'Several mirrors, in their order' {
    It 'asks the second mirror when the first fails too, and fails with the last host''s error when every host failed' {
        $primary.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ Status = 404 } }))
        $failingHost = "localhost:$($failing.Port)"
        $game = New-MirrorGame
        $skip = @($failing.Requests()).Count

        $out = Invoke-MirrorApply $game $primary @($failingHost, $nginxHost)

        $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.3. Ready to play.'
        Assert-Installed $game
        @($failing.Requests() | Select-Object -Skip $skip | Where-Object Path -eq "/launcher/files/$($big.blob)").Count | Should -Be 1
        (Select-BlobLines $out.NginxLines $big).Count | Should -Be 1
        $skipped = @($out.Events | Where-Object { $_ -like 'download data/big.pak: * skipped: *' })
        $skipped | Should -Be @("download data/big.pak: localhost:$($primary.Port) skipped: answered 404 Not Found",
            "download data/big.pak: $failingHost skipped: answered 503 Service Unavailable")

        $game = New-MirrorGame
        $out = Invoke-MirrorApply $game $primary @($failingHost)

        $out.Status | Should -Match '^ERROR: .*\b503\b'
        $out.Status | Should -Not -Match '\b404\b'
        [IO.File]::ReadAllText((Get-GameFile $game 'data/big.pak')) | Should -BeExactly 'old big'
        [IO.File]::Exists((Get-DownloadTempPath $game $big)) | Should -BeFalse
    }
}

Describe 'A host that failed is asked last for the rest of the run' {
    It 'sends the files started after the failure to the mirror first' {
        # The run starts MinInFlight downloads at once: big.pak fails at once,
        # the others wait a second for their headers, so the failure comes
        # before any answer starts a later file.
        $first = Get-LauncherLimit MinInFlight
        $tree.Entries.Count | Should -BeGreaterThan ($first + 1) -Because 'files remain to start after the failure'
        $override = @{ 'data/big.pak' = @{ Status = 404 } }
        foreach ($e in $tree.Entries[1..($first - 1)]) { $override[$e.path] = @{ BodyFile = $e.BlobFile; HeaderDelayMs = 1000 } }
        $primary.SetRoutes((New-TreeRoutes $tree -Override $override))
        $game = New-MirrorGame
        $skip = @($primary.Requests()).Count

        $out = Invoke-MirrorApply $game $primary @($nginxHost)

        $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.3. Ready to play.'
        Assert-Installed $game
        $asked = @($primary.Requests() | Select-Object -Skip $skip | ForEach-Object Path | Sort-Object)
        $last = $tree.Entries.Count - 1
        $expected = @(@('/launcher/manifest.json') + @($tree.Entries[0..($first - 1)] | ForEach-Object { "/launcher/files/$($_.blob)" }) | Sort-Object)
        $asked | Should -Be $expected -Because 'the files started together are asked before the failure, the later ones never'
        foreach ($e in $tree.Entries[$first..$last] + $tree.Entries[0]) {
            (Select-BlobLines $out.NginxLines $e).Count | Should -Be 1 -Because "$($e.path) is asked from the mirror"
        }
        foreach ($e in $tree.Entries[1..($first - 1)]) { Select-BlobLines $out.NginxLines $e | Should -BeNullOrEmpty }
    }
}

Describe 'A file an earlier run received whole' {
    It 'is verified and installed without a request, and its log line names no host' {
        $primary.SetRoutes((New-TreeRoutes $tree))
        $game = New-MirrorGame
        [IO.File]::WriteAllBytes((Get-DownloadTempPath $game $big), $big.Bytes)
        $skip = @($primary.Requests()).Count

        $out = Invoke-MirrorApply $game $primary @($nginxHost)

        $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.3. Ready to play.'
        Assert-Installed $game
        @($primary.Requests() | Select-Object -Skip $skip | Where-Object Path -eq "/launcher/files/$($big.blob)") | Should -BeNullOrEmpty
        Select-BlobLines $out.NginxLines $big | Should -BeNullOrEmpty
        $lines = @($out.Events | Where-Object { $_ -match '^download data/big\.pak: ' })
        $lines.Count | Should -Be 1
        $lines[0] | Should -Match '^download data/big\.pak: 600000 bytes in \d+\.\d{3} s$'
    }
}

Describe 'The manifest with mirrors' {
    It 'comes from the public host alone, also after a run that asked it last: its failure fails CHECK, no mirror is asked' {
        $routes = New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ Status = 503 } }
        $primary.SetRoutes($routes)
        $game = New-MirrorGame
        $skip = @($failing.Requests()).Count
        $logged = @([IO.File]::ReadAllLines($nginx.AccessLog)).Count
        $broken = New-TreeRoutes $tree
        $broken['/launcher/manifest.json'] = @{ Status = 503 }

        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $primary.BaseUri
            $script:Mirrors = @($nginxHost, "localhost:$($failing.Port)")
            Send-Text $txtPath $game
            Send-Click $btnCheck
            Send-Click $btnUpdate
            $applied = $lblStatus.Text
            $primary.SetRoutes($broken)
            Send-Click $btnCheck
            @{ Applied = $applied; Status = $lblStatus.Text; Planned = $script:Planned.Count }
        }

        $run.Output[0].Applied | Should -BeExactly 'Update completed. Client matches patch 4.8.3. Ready to play.'
        $run.Output[0].Status | Should -Match '^ERROR: .*\b503\b'
        $run.Output[0].Planned | Should -Be 0
        $lines = @([IO.File]::ReadAllLines($nginx.AccessLog) | Select-Object -Skip $logged)
        (Select-BlobLines $lines $big).Count | Should -Be 1
        @($lines | Where-Object { $_ -like '*/launcher/manifest*' }) | Should -BeNullOrEmpty
        @($failing.Requests() | Select-Object -Skip $skip) | Should -BeNullOrEmpty
    }
}
