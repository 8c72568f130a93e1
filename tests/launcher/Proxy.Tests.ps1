# The player's proxy: CHECK and APPLY through an HTTP proxy that tunnels HTTPS
# with CONNECT (tests/servers/connectproxy.py, whose log shows the tunnels), a
# proxy that wants a sign-in, and the longer first wait while Windows finds
# the proxy. The proxy is set where Windows' system proxy is for .NET
# Framework, as the process's default proxy (WebRequest.DefaultWebProxy).
# Run with SSL_CERT_FILE pointing at the test CA (see tests/servers).

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Version '4.8.3' -Files ([ordered]@{
            'data/a.pak' = 3000; 'data/b.pak' = 200000; 'data/maps/c.map' = 5000 })
    $nginx = Start-NginxPatchServer -Root $tree.Root
    $target = "localhost:$($nginx.Port)"
    $systemProxy = [Net.WebRequest]::DefaultWebProxy

    # One launcher run with $proxy as the system proxy: CHECK, then APPLY when planned.
    function Invoke-ThroughProxy($proxy, [string]$game, [string]$baseUri) {
        [Net.WebRequest]::DefaultWebProxy = New-Object Net.WebProxy($proxy.Uri)
        try {
            $run = Invoke-Launcher -Scenario {
                Use-PatchServer $baseUri
                Send-Text $txtPath $game
                Send-Click $btnCheck
                $seen = @{ Check = $lblStatus.Text; Planned = $script:Planned.Count }
                if ($btnUpdate.Enabled) { Send-Click $btnUpdate }
                $seen.Apply = $lblStatus.Text
                $seen.Credentials = [Net.WebRequest]::DefaultWebProxy.Credentials
                $seen
            }
        } finally {
            [Net.WebRequest]::DefaultWebProxy = $systemProxy
        }
        return $run
    }
}

AfterAll {
    [Net.WebRequest]::DefaultWebProxy = $systemProxy
    if ($nginx) { $nginx.Stop() }
}

Describe 'CHECK and APPLY through a proxy' {
    BeforeAll {
        $proxy = Start-ConnectProxy
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'through')) -Files ([ordered]@{ 'data/a.pak' = 10 })
        $run = Invoke-ThroughProxy $proxy $game $nginx.BaseUri
        $seen = $run.Output[0]
        # A tunnel is logged with its byte counts once both ends have closed.
        [void](Wait-Until { @($proxy.Tunnels() | Where-Object { $null -eq $_.Down }).Count -eq 0 })
        $tunnels = @($proxy.Tunnels())
    }
    AfterAll { $proxy.Stop() }

    It 'finds the three files and installs them' {
        $seen.Check | Should -BeExactly '3 file(s) require update or repair. Click APPLY UPDATES.'
        $seen.Apply | Should -BeExactly 'Update completed. Client matches patch 4.8.3. Ready to play.'
        foreach ($entry in $tree.Entries) {
            Get-Sha256Hex -LiteralPath ([IO.Path]::Combine($game, $entry.path)) | Should -Be $entry.sha256
        }
        $run.MessageBoxes | Should -BeNullOrEmpty
    }

    It 'reaches the patch server only through tunnels of the proxy' {
        $tunnels.Count | Should -BeGreaterThan 0
        foreach ($t in $tunnels) {
            $t.Target | Should -Be $target
            $t.Status | Should -Be 200
        }
        # Every byte of the manifest and the three files came down a tunnel.
        $payload = ($tree.Entries | Measure-Object -Property size -Sum).Sum + $tree.ManifestJson.Length
        ($tunnels | Measure-Object -Property Down -Sum).Sum | Should -BeGreaterThan $payload
    }

    It 'hands the player''s Windows credentials to the system proxy' {
        $seen.Credentials | Should -Be ([Net.CredentialCache]::DefaultNetworkCredentials)
    }
}

Describe 'A proxy that asks for a sign-in' {
    BeforeAll {
        $proxy = Start-ConnectProxy -RequireSignIn
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'signin'))
        $run = Invoke-ThroughProxy $proxy $game $nginx.BaseUri
        $seen = $run.Output[0]
    }
    AfterAll { $proxy.Stop() }

    It 'stops CHECK with a message that says the proxy wants a sign-in' {
        $message = 'The proxy server of this network asked for a sign-in (HTTP 407) and did not accept your Windows sign-in. Ask whoever runs the network to let Hollowmere Launcher through, or use another network.'
        $seen.Check | Should -BeExactly "ERROR: $message"
        $seen.Planned | Should -Be 0
        $run.MessageBoxes.Count | Should -Be 1
        $run.MessageBoxes[0].Text | Should -BeExactly (Get-FailureBoxText $message $run)
    }

    It 'asked the proxy for a tunnel to the patch server and got 407' {
        $tunnels = @($proxy.Tunnels())
        $tunnels.Count | Should -BeGreaterThan 0
        $tunnels | ForEach-Object { $_.Target | Should -Be $target; $_.Status | Should -Be 407 }
    }
}

Describe 'The first request waits longer while Windows finds the proxy' {
    BeforeAll {
        $slow = Start-ProgrammableServer -Routes @{ '/launcher/manifest.json' = @{
                ContentType = 'application/json'; Body = $tree.ManifestJson; HeaderDelayMs = 2500 } }
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'slow'))
    }
    AfterAll { $slow.Stop() }

    # Headers after 2.5 s, a limit of 1.5 s and 3 s more while the proxy is not known.
    It 'lets the first request of a run take the extra seconds, and no later one' {
        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $slow.BaseUri
            $script:ManifestSeconds = 1.5
            $script:ProxyDetectSeconds = 3
            Send-Text $txtPath $game
            Send-Click $btnCheck
            $first = $lblStatus.Text
            Send-Click $btnCheck
            @{ First = $first; Second = $lblStatus.Text }
        }
        $seen = $run.Output[0]
        $seen.First | Should -BeExactly '3 file(s) require update or repair. Click APPLY UPDATES.'
        $seen.Second | Should -BeExactly 'ERROR: The patch server did not answer within 1.5 seconds.'
    }

    It 'says how long it waited when even the longer wait runs out' {
        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $slow.BaseUri
            $script:ManifestSeconds = 1
            $script:ProxyDetectSeconds = 0.5
            Send-Text $txtPath $game
            Send-Click $btnCheck
            $lblStatus.Text
        }
        $run.Output[0] | Should -BeExactly 'ERROR: The patch server did not answer within 1.5 seconds.'
    }
}
