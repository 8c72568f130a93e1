# Download-Item: streaming a blob into a new temporary file, progress, cancel,
# stalls, the length and digest tests, and releasing every handle on every way
# out. Good bodies come from nginx and the programmable server; broken ones
# from the programmable server. Run with SSL_CERT_FILE pointing at the test CA.

BeforeDiscovery {
    $Messages = Import-PowerShellDataFile ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PlayerMessages.psd1'))
}

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $programmable = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 404 } }
    $publishRoot = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-download-' + [Guid]::NewGuid().ToString('N'))
    $tree = Publish-PatchTree -Root $publishRoot -Files ([ordered]@{
        'empty.bin' = 0; 'one.bin' = 1; 'block.bin' = 131072; 'block-plus-one.bin' = 131073; 'large.bin' = 1048583
    })
    $blobs = @{}
    foreach ($e in $tree.Entries) { $blobs[$e.path] = $e }
    $nginx = Start-NginxPatchServer -Root $publishRoot

    # One guarded Download-Item on a fresh launcher. -Schedule runs first in
    # the scenario (to register pump events); -StallLimit sets the stall time.
    function Invoke-Download {
        param([string]$Url, [string]$Temp, [long]$Size, [string]$Sha, [double]$StallLimit = 60, [scriptblock]$Schedule = {})
        Invoke-Launcher -Scenario {
            $script:StallSeconds = $StallLimit
            . $Schedule
            $mark = Get-BenchSequence
            $pumps = [FormsBench.Bench]::PumpCount
            Invoke-Safe { Download-Item $Url $Temp $Size $Sha }
            @{
                Status = $lblStatus.Text; Progress = $progress.Value; Maximum = $progress.Maximum
                Mark = $mark; Pumps = [FormsBench.Bench]::PumpCount - $pumps
            }
        }
    }

    function Get-ProgressValues($Run, [long]$After) {
        @($Run.Journal | Where-Object { $_.Seq -gt $After -and $_.Name -eq 'progress' -and $_.Member -eq 'Value' } | ForEach-Object Value)
    }

    function New-TempPath([string]$Folder) {
        [void][IO.Directory]::CreateDirectory($Folder)
        [IO.Path]::Combine($Folder, '.hm-download-' + [Guid]::NewGuid().ToString('N') + '.tmp')
    }

    # The requests the programmable server got since -Skip, once each has
    # ended (or after ten seconds, with the unfinished ones' Result empty).
    function Get-EndedRequest([int]$Skip) {
        $deadline = [DateTime]::UtcNow.AddSeconds(10)
        do {
            $list = @($programmable.Requests() | Select-Object -Skip $Skip)
            if (@($list | Where-Object { -not $_.Result }).Count -eq 0) { break }
            Start-Sleep -Milliseconds 50
        } while ([DateTime]::UtcNow -lt $deadline)
        $list
    }
}

AfterAll {
    Stop-AllTestServers
    Remove-Item -LiteralPath $publishRoot -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Downloading <Name> from <Server>' -ForEach @(
    foreach ($server in 'nginx', 'programmable') {
        foreach ($name in 'empty.bin', 'one.bin', 'block.bin', 'block-plus-one.bin', 'large.bin') { @{ Server = $server; Name = $name } }
    }
) {
    BeforeAll {
        if ($Server -eq 'programmable') { $programmable.SetRoutes((New-TreeRoutes $tree)) }
        $base = if ($Server -eq 'nginx') { $nginx.BaseUri } else { $programmable.BaseUri }
        $blob = $blobs[$Name]
    }

    It 'writes exactly the published bytes into the new file, with the bar at 1000 for a non-empty body' {
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'ok'))
        $run = Invoke-Download -Url "$base/launcher/files/$($blob.blob)" -Temp $temp -Size $blob.size -Sha $blob.sha256
        $out = $run.Output[0]

        $out.Status | Should -Not -Match '^ERROR'
        Get-Sha256Hex -LiteralPath $temp | Should -BeExactly $blob.sha256
        $values = Get-ProgressValues $run $out.Mark
        if ($blob.size -eq 0) {
            $values | Should -BeNullOrEmpty -Because 'an empty body runs no block'
        } else {
            $values[-1] | Should -Be 1000
            $out.Maximum | Should -Be 1000
            # Never backwards, and one pump per block: at least one block per 128 KiB.
            for ($i = 1; $i -lt $values.Count; $i++) { $values[$i] | Should -BeGreaterOrEqual $values[$i - 1] }
            $values.Count | Should -BeGreaterOrEqual ([Math]::Ceiling($blob.size / 131072))
            $out.Pumps | Should -BeGreaterOrEqual $values.Count
        }
        Get-OpenHandle ([IO.Path]::GetDirectoryName($temp)) | Should -BeNullOrEmpty
        # A released response may still be drained for a moment before its socket closes.
        Wait-Until { -not (Get-EstablishedConnection ([Uri]$base).Port) } 5 | Should -BeTrue -Because 'the client and its connection are released'
    }

}

Describe 'The blob request' {
    It 'accepts the digest in upper case' {
        $blob = $blobs['block-plus-one.bin']
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'upper'))
        $run = Invoke-Download -Url "$($nginx.BaseUri)/launcher/files/$($blob.blob)" -Temp $temp -Size $blob.size -Sha $blob.sha256.ToUpperInvariant()
        $run.Output[0].Status | Should -Not -Match '^ERROR'
        Get-Sha256Hex -LiteralPath $temp | Should -BeExactly $blob.sha256
    }

    It 'is a plain GET without a header of its own, and follows a redirect' {
        $blob = $blobs['one.bin']
        $programmable.SetRoutes(@{
            "/launcher/files/$($blob.blob)" = @{ Status = 302; Redirect = '/elsewhere/blob' }
            '/elsewhere/blob'               = @{ BodyFile = $blob.BlobFile }
        })
        $skip = @($programmable.Requests()).Count
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'request'))

        $run = Invoke-Download -Url $programmable.Url("/launcher/files/$($blob.blob)") -Temp $temp -Size $blob.size -Sha $blob.sha256

        $run.Output[0].Status | Should -Not -Match '^ERROR'
        $requests = @(Get-EndedRequest $skip)
        @($requests | ForEach-Object { "$($_.Method) $($_.Path)" }) | Should -Be @("GET /launcher/files/$($blob.blob)", 'GET /elsewhere/blob')
        foreach ($r in $requests) {
            @($r.Headers.Keys | Where-Object { $_ -in 'cache-control', 'pragma', 'range', 'if-none-match', 'if-modified-since' }) | Should -BeNullOrEmpty
        }
    }
}

Describe 'Waiting for the blob''s response headers' {
    BeforeAll {
        $mute = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 404 } } -NoHandshake
        $blob = $blobs['one.bin']
    }
    AfterAll { $mute.Stop() }

    It '<Case>: "<Message>" within the stall limit, with the window alive' -ForEach @(
        @{ Case = 'headers withheld'; Message = 'ERROR: Download stalled: the server did not answer within 1.5 seconds.' }
        @{ Case = 'a TLS handshake that never ends'; Silent = $true; Message = 'ERROR: Download stalled: the server did not answer within 1.5 seconds.' }
        @{ Case = 'a close request while the headers are withheld'; Close = $true; Message = 'ERROR: Update canceled. You may resume by clicking Check / Repair.' }
    ) {
        $programmable.SetRoutes(@{ "/launcher/files/$($blob.blob)" = @{ BodyFile = $blob.BlobFile; HeaderDelayMs = 600000 } })
        $base = if ($Silent) { $mute.BaseUri } else { $programmable.BaseUri }
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'headers'))
        $limit = if ($Close) { 30 } else { 1.5 }
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $run = Invoke-Download -Url "$base/launcher/files/$($blob.blob)" -Temp $temp -Size $blob.size -Sha $blob.sha256 -StallLimit $limit -Schedule {
            if ($Close) { Register-PumpEvent 5 -CloseRequest }
        }
        $clock.Stop()
        $out = $run.Output[0]

        $out.Status | Should -BeExactly $Message
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 10
        $out.Pumps | Should -BeGreaterOrEqual 5 -Because 'the window reacts while the request waits'
        [IO.File]::Exists($temp) | Should -BeFalse
        if ($Silent) { $mute.Connections() | Should -BeGreaterThan 0 }
        Wait-Until { -not (Get-EstablishedConnection ([Uri]$base).Port) } 5 | Should -BeTrue -Because 'the abandoned request lets its connection go'
    }
}

Describe 'Redirects' {
    It '<What>: <Case> fails with "<Message>"' -ForEach @(
        @{ What = 'the manifest'; Case = 'to http'; Target = 'http://localhost:PORT/elsewhere'; Message = 'Refusing a redirect from HTTPS to http://localhost:PORT/elsewhere' }
        @{ What = 'a blob'; Case = 'to http'; Target = 'http://localhost:PORT/elsewhere'; Message = 'Refusing a redirect from HTTPS to http://localhost:PORT/elsewhere' }
        @{ What = 'a blob'; Case = 'in a loop'; Target = '/launcher/files/BLOB'; Message = 'Too many redirects: more than 10 for https://localhost:PORT/launcher/files/BLOB' }
    ) {
        $blob = $blobs['one.bin']
        $programmable.SetRoutes(@{
            '/launcher/manifest.json'         = @{ Status = 302; Redirect = $Target.Replace('PORT', $programmable.Port) }
            "/launcher/files/$($blob.blob)" = @{ Status = 302; Redirect = $Target.Replace('PORT', $programmable.Port).Replace('BLOB', $blob.blob) }
        })
        $skip = @($programmable.Requests()).Count
        $expected = 'ERROR: ' + $Message.Replace('PORT', $programmable.Port).Replace('BLOB', $blob.blob)
        if ($What -eq 'the manifest') {
            $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'redirect-game'))
            $run = Invoke-Launcher -Scenario {
                Use-PatchServer $programmable.BaseUri
                Send-Text $txtPath $game
                Send-Click $btnCheck
                @{ Status = $lblStatus.Text }
            }
        } else {
            $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'redirect'))
            $run = Invoke-Download -Url $programmable.Url("/launcher/files/$($blob.blob)") -Temp $temp -Size $blob.size -Sha $blob.sha256
            [IO.File]::Exists($temp) | Should -BeFalse
        }
        $run.Output[0].Status | Should -BeExactly $expected
        if ($Case -eq 'in a loop') { @(Get-EndedRequest $skip).Count | Should -Be 11 }
    }
}

Describe 'A system failure of <What> shows its causes: <Case>' -ForEach @(
    foreach ($what in 'the manifest', 'a blob') {
        @{ What = $what; Case = 'an untrusted certificate'; Certificate = 'untrusted'; Pattern = '^ERROR: The SSL connection could not be established, see inner exception\. -> .*certificate chain: (UntrustedRoot|PartialChain)$' }
        @{ What = $what; Case = 'an expired certificate'; Certificate = 'expired'; Pattern = '^ERROR: The SSL connection could not be established, see inner exception\. -> .*certificate chain: NotTimeValid$' }
        @{ What = $what; Case = 'a refused connection'; Refused = $true; Pattern = '^ERROR: Connection refused \(localhost:\d+\)$' }
        @{ What = $what; Case = 'status 403'; Status = 403; Pattern = '^ERROR: Response status code does not indicate success: 403 \(Forbidden\)\.$' }
    }
) {
    It 'in the status line and the box, innermost last, without PowerShell''s wrapper' {
        $blob = $blobs['one.bin']
        $routes = @{
            '/launcher/manifest.json'         = @{ Status = 403; ContentType = 'text/plain'; Body = 'no' }
            "/launcher/files/$($blob.blob)" = @{ Status = 403; ContentType = 'text/plain'; Body = 'no' }
        }
        $server = if ($Certificate) { Start-ProgrammableServer -Routes $routes -Certificate $Certificate } else { $programmable }
        try {
            if ($Status) { $programmable.SetRoutes($routes) }
            $base = $server.BaseUri
            if ($Refused) {
                $listener = [Net.Sockets.TcpListener]::new([Net.IPAddress]::Loopback, 0)
                $listener.Start(); $port = $listener.LocalEndpoint.Port; $listener.Stop()
                $base = "https://localhost:$port"
            }
            if ($What -eq 'the manifest') {
                $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'cause-game'))
                $run = Invoke-Launcher -Scenario {
                    Use-PatchServer $base
                    Send-Text $txtPath $game
                    Send-Click $btnCheck
                    @{ Status = $lblStatus.Text }
                }
            } else {
                $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'cause'))
                $run = Invoke-Download -Url "$base/launcher/files/$($blob.blob)" -Temp $temp -Size $blob.size -Sha $blob.sha256
            }
        } finally {
            if ($Certificate) { $server.Stop() }
        }
        $status = $run.Output[0].Status
        $status | Should -Match $Pattern
        $status | Should -Not -Match 'Exception calling'
        # The box may add a line after the failure (where the log is).
        $run.MessageBoxes[0].Text.StartsWith($status.Substring('ERROR: '.Length), [StringComparison]::Ordinal) | Should -BeTrue
    }
}

Describe 'A failed download: <Case>' -ForEach @(
    @{ Case = 'status 404'; Route = @{ Status = 404; ContentType = 'text/plain'; Body = 'gone' }; Message = '\b404\b'; Leaves = 'none' }
    @{ Case = 'status 500'; Route = @{ Status = 500; ContentType = 'text/plain'; Body = 'broken' }; Message = '\b500\b'; Leaves = 'none' }
    @{ Case = 'a body that ends short'; Route = @{ Zeros = 200000; ContentLength = $false }; Size = 300000; Message = $Messages.SizeMismatch; Leaves = 'partial'; Bar = 667 }
    @{ Case = 'a short body for an entry over 2 GiB'; Route = @{ Zeros = 200000 }; Size = 5368709120; Sha = ('0' * 64); Message = $Messages.SizeMismatch; Leaves = 'partial'; Bar = 0 }
    @{ Case = 'a body one byte too long'; Route = @{ Zeros = 300001 }; Size = 300000; Message = $Messages.SizeMismatch; Leaves = 'partial'; Bar = 1000 }
    @{ Case = 'an endless body'; Route = @{ Endless = $true }; Size = 300000; Message = $Messages.SizeMismatch; Leaves = 'partial'; Bar = 1000; Ends = $true }
    @{ Case = 'an endless body for an empty entry'; Route = @{ Endless = $true }; Size = 0; Message = $Messages.SizeMismatch; Leaves = 'empty'; Bar = 1000; Ends = $true }
    @{ Case = 'many megabytes for an empty entry'; Route = @{ Zeros = 8388608 }; Size = 0; Message = $Messages.SizeMismatch; Leaves = 'empty'; Bar = 1000 }
    @{ Case = 'one changed byte'; Route = @{ Zeros = 300000; FlipByte = 150000 }; Size = 300000; Message = $Messages.HashMismatch; Leaves = 'full'; Bar = 1000 }
    @{ Case = 'a connection dropped mid-body'; Route = @{ Zeros = 300000; CloseAfter = 100000 }; Size = 300000; Message = 'platform'; Leaves = 'partial' }
    @{ Case = 'a stall mid-body'; Route = @{ Zeros = 300000; StallAfter = 65536 }; Size = 300000; Message = 'Download stalled: no data received for 1.5 seconds.'; Leaves = 'partial'; Bar = 218; Ends = $true; StallLimit = 1.5 }
    @{ Case = 'a temporary file that exists already'; Route = @{ Zeros = 300000 }; Size = 300000; Message = 'platform'; Leaves = 'kept' }
) {
    It 'fails with the expected message, keeps the bar, and releases the file and the connection' {
        # A row over 2 GiB names any digest: it fails on its length before hashing.
        $zeros = if ($Sha) { $Sha } elseif ($Size) { Get-Sha256Hex -Bytes (New-Object byte[] $Size) } else { Get-Sha256Hex -Bytes @() }
        $programmable.SetRoutes(@{ "/launcher/files/$zeros.bin" = $Route })
        $skip = @($programmable.Requests()).Count
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'fail'))
        if ($Leaves -eq 'kept') { [IO.File]::WriteAllText($temp, 'kept') }
        $limit = if ($StallLimit) { $StallLimit } else { 60 }

        # Should reading ever go on past the size, close the window at 32 MiB
        # rather than fill the disk; the failure then names the cancel.
        $watchdog = if ($Route.Endless) {
            { Register-PumpWhen { $lblStatus.Text -like 'ERROR:*' -or ([IO.File]::Exists($Temp) -and ([IO.FileInfo]$Temp).Length -gt 32MB) } {
                if ($lblStatus.Text -notlike 'ERROR:*') { Send-CloseRequest } } }
        } else { {} }
        $run = Invoke-Download -Url $programmable.Url("/launcher/files/$zeros.bin") -Temp $temp -Size ([long]$Size) -Sha $zeros -StallLimit $limit -Schedule $watchdog
        $out = $run.Output[0]

        if ($Message -eq 'platform') {
            $out.Status | Should -Match '^ERROR: \S'
            $out.Status | Should -Not -Match 'Downloaded file|Download stalled|Update canceled'
        } elseif ($Message.StartsWith('\b')) {
            $out.Status | Should -Match "^ERROR: .*$Message"
        } else {
            $out.Status | Should -BeExactly "ERROR: $Message"
        }
        switch ($Leaves) {
            'none' { [IO.File]::Exists($temp) | Should -BeFalse -Because 'the file is created only after a success status' }
            'kept' { [IO.File]::ReadAllText($temp) | Should -BeExactly 'kept' }
            'empty' { ([IO.FileInfo]$temp).Length | Should -Be 0 }
            'partial' {
                ([IO.FileInfo]$temp).Length | Should -BeLessOrEqual ([long]$Size)
                ([IO.FileInfo]$temp).Length | Should -BeGreaterThan 0
            }
            'full' { ([IO.FileInfo]$temp).Length | Should -Be $Size }
        }
        if ($Leaves -eq 'partial' -and $Case -match 'short') { ([IO.FileInfo]$temp).Length | Should -Be 200000 }
        if ($null -ne $Bar) { $out.Progress | Should -Be $Bar }
        Get-ProgressValues $run $out.Mark | Where-Object { $_ -gt 1000 } | Should -BeNullOrEmpty

        Get-OpenHandle ([IO.Path]::GetDirectoryName($temp)) | Should -BeNullOrEmpty
        Wait-Until { -not (Get-EstablishedConnection $programmable.Port) } 5 | Should -BeTrue -Because 'the client and its connection are released'
        if ($Ends) {
            # The server sees the client go away: nothing was left reading.
            $request = @(Get-EndedRequest $skip)[-1]
            $request.Result | Should -Be 'client-gone'
            if ($Route.Endless) { $request.Sent | Should -BeLessThan 16MB -Because 'reading stops once more than the size has arrived' }
        }
    }
}

Describe 'A slow trickle' {
    It 'completes when every read gets data within the stall time, and pumps while it waits' {
        $bytes = New-TestBytes 98304 7
        $sha = Get-Sha256Hex -Bytes $bytes
        $programmable.SetRoutes(@{ "/launcher/files/$sha.bin" = @{ Body = $bytes; Trickle = @{ Bytes = 16384; IntervalMs = 400 } } })
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'trickle'))

        # Six pieces 0.4 s apart: 2 s in all, twice the stall time.
        $run = Invoke-Download -Url $programmable.Url("/launcher/files/$sha.bin") -Temp $temp -Size $bytes.Length -Sha $sha -StallLimit 1
        $out = $run.Output[0]

        $out.Status | Should -Not -Match '^ERROR'
        Get-Sha256Hex -LiteralPath $temp | Should -BeExactly $sha
        $blocks = (Get-ProgressValues $run $out.Mark).Count
        $out.Pumps | Should -BeGreaterThan ($blocks + 5) -Because 'the window is pumped while a read waits'
    }
}

Describe 'A close request during a download' {
    BeforeAll {
        # Over 1 MiB: a smaller rest would be drained by the platform to keep the
        # connection, and the server could not tell that the client gave up.
        $bytes = New-TestBytes 4194304 11
        $sha = Get-Sha256Hex -Bytes $bytes
        $blobFile = [IO.Path]::Combine($TestDrive, 'blob.bin')
        [IO.File]::WriteAllBytes($blobFile, $bytes)
    }

    It 'in the middle of the body stops at the next block without writing it' {
        $programmable.SetRoutes(@{ "/launcher/files/$sha.bin" = @{ BodyFile = $blobFile; Trickle = @{ Bytes = 65536; IntervalMs = 50 } } })
        $skip = @($programmable.Requests()).Count
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'cancel-mid'))
        $seen = @{}
        $run = Invoke-Download -Url $programmable.Url("/launcher/files/$sha.bin") -Temp $temp -Size $bytes.Length -Sha $sha -Schedule {
            # Two blocks written, then the close box.
            $start = Get-BenchSequence
            Register-PumpWhen { @(Get-BenchJournal -After $start -Name progress -Member Value).Count -ge 2 } {
                $seen.Written = (New-Object IO.FileInfo $temp).Length
                Send-CloseRequest
            }
        }
        $out = $run.Output[0]

        $out.Status | Should -BeExactly 'ERROR: Update canceled. You may resume by clicking Check / Repair.'
        $seen.Written | Should -BeGreaterThan 0
        ([IO.FileInfo]$temp).Length | Should -Be $seen.Written
        (Get-ProgressValues $run $out.Mark).Count | Should -Be 2
        Get-OpenHandle ([IO.Path]::GetDirectoryName($temp)) | Should -BeNullOrEmpty
        @(Get-EndedRequest $skip)[-1].Result | Should -Be 'client-gone'
    }

    It 'while a read waits on a stalled body cancels at once' {
        $programmable.SetRoutes(@{ "/launcher/files/$sha.bin" = @{ BodyFile = $blobFile; StallAfter = 0 } })
        $skip = @($programmable.Requests()).Count
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'cancel-stall'))
        $run = Invoke-Download -Url $programmable.Url("/launcher/files/$sha.bin") -Temp $temp -Size $bytes.Length -Sha $sha -StallLimit 30 -Schedule {
            Register-PumpEvent 3 -CloseRequest
        }
        $out = $run.Output[0]

        $out.Status | Should -BeExactly 'ERROR: Update canceled. You may resume by clicking Check / Repair.'
        ([IO.FileInfo]$temp).Length | Should -Be 0
        Get-OpenHandle ([IO.Path]::GetDirectoryName($temp)) | Should -BeNullOrEmpty
        @(Get-EndedRequest $skip)[-1].Result | Should -Be 'client-gone'
    }

    It 'handled at the pump after a block, before the body stalls, cancels at once' {
        $programmable.SetRoutes(@{ "/launcher/files/$sha.bin" = @{ BodyFile = $blobFile; StallAfter = 65536 } })
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'cancel-before-stall'))
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $run = Invoke-Download -Url $programmable.Url("/launcher/files/$sha.bin") -Temp $temp -Size $bytes.Length -Sha $sha -StallLimit 6 -Schedule {
            # Everything before the stall written: the next read waits.
            Register-PumpWhen { [IO.File]::Exists($temp) -and ([IO.FileInfo]$temp).Length -ge 65536 } { Send-CloseRequest }
        }
        $clock.Stop()

        $run.Output[0].Status | Should -BeExactly 'ERROR: Update canceled. You may resume by clicking Check / Repair.'
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 5
    }

    It 'after the last block still cancels: the file is not verified' {
        $small = $blobs['one.bin']
        $programmable.SetRoutes(@{ "/launcher/files/$($small.blob)" = @{ BodyFile = $small.BlobFile } })
        $temp = New-TempPath ([IO.Path]::Combine($TestDrive, 'cancel-late'))
        $run = Invoke-Download -Url $programmable.Url("/launcher/files/$($small.blob)") -Temp $temp -Size $small.size -Sha $small.sha256 -Schedule {
            Register-PumpWhen { $progress.Value -eq 1000 } { Send-CloseRequest }
        }
        $run.Output[0].Status | Should -BeExactly 'ERROR: Update canceled. You may resume by clicking Check / Repair.'
        ([IO.FileInfo]$temp).Length | Should -Be 1
        $run.Variables.Cancel | Should -BeTrue
    }
}
