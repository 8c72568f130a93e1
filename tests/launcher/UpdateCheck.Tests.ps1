# CHECK / REPAIR: the manifest request, its acceptance tests, the element rules,
# the plan, the status cadence and what stays behind after each kind of failure.
# The launcher talks HTTPS to nginx (serving a published tree with the deployment
# config) and to the programmable server (for everything a real server should
# not do). Run with SSL_CERT_FILE pointing at the test CA (see tests/servers).

BeforeDiscovery {
    # The manifest rule's one table, read by the publisher's tests too.
    $manifestRows = @((Get-Content -Raw -LiteralPath ([IO.Path]::Combine($PSScriptRoot, '..', 'manifest-cases.json')) | ConvertFrom-Json).cases)
    $manifestCases = for ($i = 0; $i -lt $manifestRows.Count; $i++) {
        $row = $manifestRows[$i]
        @{ Index = $i; Case = $row.case; Launcher = $row.launcher; Publisher = $row.publisher; Read = $row.read; Many = $row.many }
    }
}

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $programmable = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 404 } }
    $nginxRoot = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-check-' + [Guid]::NewGuid().ToString('N'))
    [void][IO.Directory]::CreateDirectory($nginxRoot)
    $nginx = Start-NginxPatchServer -Root $nginxRoot

    # What a check leaves behind, read inside a scenario (a hashtable: the bench
    # keeps only the base object of what a scenario outputs).
    function Get-CheckState {
        @{
            Status   = $lblStatus.Text
            Version  = $lblVersion.Text
            Progress = $progress.Value
            Manifest = $script:Manifest
            Planned  = $script:Planned.ToArray()
            Update   = $btnUpdate.Enabled
        }
    }

    # One launcher run: point it at the server, type the folder, run -Before,
    # click CHECK / REPAIR once and return the state (with the journal mark
    # taken just before the click).
    function Invoke-Check {
        param([string]$Game, [string]$BaseUri, [scriptblock]$Before = {}, [switch]$AllowLeftovers)
        Invoke-Launcher -AllowLeftovers:$AllowLeftovers -Scenario {
            Use-PatchServer $BaseUri
            Send-Text $txtPath $Game
            . $Before
            $mark = Get-BenchSequence
            Send-Click $btnCheck
            $state = Get-CheckState
            $state.Mark = $mark
            $state
        }
    }

    function New-Entry([string]$Path, [byte[]]$Bytes) {
        $sha = Get-Sha256Hex -Bytes $Bytes
        [ordered]@{ path = $Path; sha256 = $sha; size = [long]$Bytes.Length; blob = "$sha.bin" }
    }

    function ConvertTo-ManifestBody($Files, [string]$Version = '4.8.1') {
        ConvertTo-Json -InputObject ([ordered]@{ schema = 1; version = $Version; files = $Files }) -Depth 5 -Compress
    }

    # Values set on one control member after a journal mark.
    function Get-Texts($Run, [long]$After, [string]$Name, [string]$Member) {
        @($Run.Journal | Where-Object { $_.Seq -gt $After -and $_.Name -eq $Name -and $_.Member -eq $Member } | ForEach-Object Value)
    }
}

AfterAll {
    Stop-AllTestServers
    Remove-Item -LiteralPath $nginxRoot -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'CHECK / REPAIR against <Server>' -ForEach @(
    @{ Server = 'nginx' }
    @{ Server = 'programmable' }
) {
    BeforeAll {
        $files = [ordered]@{
            'data/same.pak'        = 2000
            'data/changed.pak'     = 3000
            'data/Longer.pak'      = 1000
            'data/missing/new.pak' = 10
            'data/folder.pak'      = 20
            'Readme.txt'           = ''
        }
        $tree = Publish-PatchTree -Root $nginxRoot -Files $files -Version 'Ærø 4.8.1'
        $base = if ($Server -eq 'nginx') { $nginx.BaseUri } else {
            $programmable.SetRoutes((New-TreeRoutes $tree))
            $programmable.BaseUri
        }
        $published = @{}
        foreach ($e in $tree.Entries) { $published[$e.path] = $e }
    }

    It 'plans the missing and differing files in manifest order and hashes only files of the right length' {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game')) -Files ([ordered]@{
            'data/same.pak'    = $published['data/same.pak'].Bytes
            'data/changed.pak' = 3000                   # same length, other bytes
            'data/Longer.pak'  = 1500                   # other length
            'data/folder.pak'  = 'DIR'
            'Readme.txt'       = ''
        })
        $hashed = New-Object 'System.Collections.Generic.List[string]'
        # The script's own hasher, wrapped inside the run to record what it reads.
        $spy = {
            $realStart = ${function:Start-Hash}
            ${function:script:Start-Hash} = { param([string]$path, [bool]$inline, $hashers) $hashed.Add($path); & $realStart $path $inline $hashers }
        }

        $run = Invoke-Check -Game $game -BaseUri $base -Before $spy
        $state = $run.Output[0]

        $expected = 'data/changed.pak', 'data/Longer.pak', 'data/missing/new.pak', 'data/folder.pak'
        @($state.Planned | ForEach-Object path) | Should -Be $expected
        foreach ($entry in $state.Planned) {
            $e = $published[$entry.path]
            @($entry.PSObject.Properties.Name) | Should -Be @('path', 'target', 'size', 'sha256', 'blob')
            $entry.target | Should -BeExactly (Get-GameFile $game $entry.path)
            $entry.size | Should -BeOfType [long]
            $entry.size | Should -Be $e.size
            $entry.sha256 | Should -BeExactly $e.sha256
            $entry.blob | Should -BeExactly $e.blob
        }
        @($hashed | Sort-Object) | Should -Be @(
            (Get-GameFile $game 'Readme.txt'), (Get-GameFile $game 'data/changed.pak'), (Get-GameFile $game 'data/same.pak') | Sort-Object)

        $state.Version | Should -BeExactly 'GAME PATCH: Ærø 4.8.1    |    FILES TO UPDATE: 4'
        $state.Status | Should -BeExactly '4 file(s) require update or repair. Click APPLY UPDATES.'
        $state.Progress | Should -Be 0
        $state.Update | Should -BeTrue
        $state.Manifest.version | Should -BeExactly 'Ærø 4.8.1'
        (Get-Texts $run $state.Mark 'lblStatus' 'Text')[0] | Should -BeExactly 'Connecting to Hollowmere patch server...'
        $settings = Get-Content -Raw -LiteralPath ([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher-settings.json')) | ConvertFrom-Json
        $settings.gamePath | Should -BeExactly $game
        # The check reads the folder and never writes to it.
        @(Get-ChildItem -LiteralPath $game -Recurse -Force -File).Count | Should -Be 5
    }

    It 'reports an up-to-date client when every listed file matches' {
        $present = [ordered]@{}
        foreach ($e in $tree.Entries) { $present[$e.path] = $e.Bytes }
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'current')) -Files $present

        $state = (Invoke-Check -Game $game -BaseUri $base).Output[0]

        $state.Planned.Count | Should -Be 0
        $state.Status | Should -BeExactly 'VESK client is up to date for published patch Ærø 4.8.1.'
        $state.Version | Should -BeExactly 'GAME PATCH: Ærø 4.8.1    |    FILES TO UPDATE: 0'
        $state.Update | Should -BeFalse
        $state.Progress | Should -Be 0
    }
}

Describe 'The manifest request' {
    BeforeAll {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game'))
        $body = ConvertTo-ManifestBody @()
    }

    It 'is a GET of /launcher/manifest.json with Cache-Control: no-cache and the launcher''s User-Agent' {
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = $body } })
        $before = @($programmable.Requests()).Count

        $state = (Invoke-Check -Game $game -BaseUri $programmable.BaseUri).Output[0]

        $state.Status | Should -BeExactly 'VESK client is up to date for published patch 4.8.1.'
        $requests = @($programmable.Requests() | Select-Object -Skip $before)
        $requests.Count | Should -Be 1
        $requests[0].Method | Should -Be 'GET'
        $requests[0].Path | Should -BeExactly '/launcher/manifest.json'
        $requests[0].Headers['Cache-Control'] | Should -BeExactly 'no-cache'
        $requests[0].Headers['User-Agent'] | Should -BeExactly "HollowmereLauncher/0.1.0 PowerShell/$($PSVersionTable.PSVersion)"
    }

    It 'follows a redirect to the manifest' {
        $programmable.SetRoutes(@{
            '/launcher/manifest.json' = @{ Status = 302; Redirect = '/moved/manifest.json' }
            '/moved/manifest.json'    = @{ ContentType = 'application/json'; Body = (ConvertTo-ManifestBody @() 'moved') }
        })
        $state = (Invoke-Check -Game $game -BaseUri $programmable.BaseUri).Output[0]
        $state.Status | Should -BeExactly 'VESK client is up to date for published patch moved.'
    }

    It 'gives up after 20 seconds without response headers' {
        # The server answers after 22 s: a longer time-out would accept the manifest.
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = $body; HeaderDelayMs = 22000 } })
        $clock = [Diagnostics.Stopwatch]::StartNew()
        # Once a response has come, the proxy is known: no extra seconds for finding it.
        $run = Invoke-Check -Game $game -BaseUri $programmable.BaseUri -Before { $script:ProxyKnown = $true }
        $clock.Stop()

        $state = $run.Output[0]
        $state.Status | Should -Match '^ERROR: .'
        $state.Status | Should -Not -Match 'Patch manifest'
        $state.Manifest | Should -BeNullOrEmpty
        $clock.Elapsed.TotalSeconds | Should -BeGreaterOrEqual 19
    }
}

Describe 'Every wait of the manifest request is bounded and keeps the window alive' {
    BeforeAll {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game'))
        $body = ConvertTo-ManifestBody @() 'waited'
        $mute = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 404 } } -NoHandshake
    }
    AfterAll { $mute.Stop() }

    It '<Case>: "<Message>"' -ForEach @(
        @{ Case = 'headers withheld'; Route = @{ ContentType = 'application/json'; Body = 'x'; HeaderDelayMs = 600000 }; Message = 'ERROR: The patch server did not answer within 1.5 seconds.' }
        @{ Case = 'a TLS handshake that never ends'; Silent = $true; Message = 'ERROR: The patch server did not answer within 1.5 seconds.' }
        @{ Case = 'a body that stops after 20 bytes'; Route = @{ ContentType = 'application/json'; StallAfter = 20 }; Message = 'ERROR: Patch manifest download stalled: no data received for 1.5 seconds.' }
        @{ Case = 'a body trickled over 2 s, never quiet for 1.5 s'; Route = @{ ContentType = 'application/json'; Trickle = @{ Bytes = 8; IntervalMs = 300 } }; Message = 'VESK client is up to date for published patch waited.' }
        @{ Case = 'a body of exactly the size limit'; Route = @{ ContentType = 'application/json' }; Pad = 1000; Limit = 1000; Message = 'VESK client is up to date for published patch waited.' }
        @{ Case = 'a body one byte over the size limit'; Route = @{ ContentType = 'application/json' }; Pad = 1001; Limit = 1000; Message = 'ERROR: Patch manifest is larger than 1000 bytes.' }
        @{ Case = 'a body over the size limit without a length'; Route = @{ ContentType = 'application/json'; ContentLength = $false }; Pad = 1001; Limit = 1000; Message = 'ERROR: Patch manifest is larger than 1000 bytes.' }
        @{ Case = 'an endless body'; Route = @{ ContentType = 'application/json'; Endless = $true }; Message = 'ERROR: Patch manifest is larger than 33554432 bytes.' }
    ) {
        # Every route without a body of its own serves the manifest, padded with blanks to -Pad bytes.
        $route = if ($Route) { $Route.Clone() } else { @{} }
        if (-not ($route.Body -or $route.Endless)) { $route.Body = if ($Pad) { $body.PadRight($Pad) } else { $body } }
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = $route })
        $skip = @($programmable.Requests()).Count
        $base = if ($Silent) { $mute.BaseUri } else { $programmable.BaseUri }
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $run = Invoke-Check -Game $game -BaseUri $base -Before {
            $script:ManifestSeconds = 1.5
            # The grace for finding the proxy has its own test (Proxy.E2E.Tests.ps1).
            $script:ProxyDetectSeconds = 0
            if ($Limit) { $script:ManifestMaxBytes = $Limit }
        }
        $clock.Stop()
        $state = $run.Output[0]

        $state.Status | Should -BeExactly $Message
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 15
        # The window reacted all along: at least every 200 ms of the wait.
        $run.PumpCount | Should -BeGreaterOrEqual ([int]($clock.Elapsed.TotalSeconds * 5) - 5)
        if ($Route.Endless) {
            $request = @($programmable.Requests() | Select-Object -Skip $skip)[-1]
            $request.Sent | Should -BeLessThan 40MB -Because 'reading stops at the limit'
        }
        if ($Silent) { $mute.Connections() | Should -BeGreaterThan 0 }
        if ($Message -like 'ERROR:*') { $state.Manifest | Should -BeNullOrEmpty }
    }

    It 'a close request while the headers are withheld stops the check at once' {
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = $body; HeaderDelayMs = 600000 } })
        $clock = [Diagnostics.Stopwatch]::StartNew()
        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $programmable.BaseUri
            Send-Text $txtPath $game
            Register-PumpEvent 5 -CloseRequest
            Send-Click $btnCheck
            @{ Status = $lblStatus.Text; Closed = $window.IsClosed }
        }
        $clock.Stop()
        $out = $run.Output[0]

        $out.Status | Should -BeExactly 'ERROR: Check canceled; nothing was changed. Click CHECK / REPAIR to check again.'
        $clock.Elapsed.TotalSeconds | Should -BeLessThan 10
        $out.Closed | Should -BeFalse
    }
}

Describe 'A close request during CHECK / REPAIR' {
    It 'stops it at the next file; the window stays open and closes on the next request' {
        $files = [ordered]@{}
        foreach ($i in 1..30) { $files['data/f{0:d2}.pak' -f $i] = "content $i" }
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files $files
        $present = [ordered]@{}
        foreach ($e in $tree.Entries) { $present[$e.path] = $e.Bytes }
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game')) -Files $present
        $programmable.SetRoutes((New-TreeRoutes $tree))

        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $programmable.BaseUri
            Send-Text $txtPath $game
            # The status line of the tenth file is the first pump after the manifest.
            Register-PumpWhen { $lblStatus.Text -eq 'Checking files: 10 / 30' } { Send-CloseRequest }
            Send-Click $btnCheck
            $state = Get-CheckState
            $state.Closed = Send-CloseRequest -PassThru
            $state
        }
        $state = $run.Output[0]

        $state.Status | Should -BeExactly 'ERROR: Check canceled; nothing was changed. Click CHECK / REPAIR to check again.'
        $state.Progress | Should -Be 333
        $run.MessageBoxes.Count | Should -Be 1
        $state.Closed | Should -BeTrue
    }
}

Describe 'Hashing a present file' {
    It 'keeps the window alive while the file is read' {
        # A named pipe that holds its (empty) content back for 1.5 s stands in
        # for a slow disk under a file of the right length.
        $sha = Get-Sha256Hex -Bytes @()
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'
            Body = (ConvertTo-ManifestBody @([ordered]@{ path = 'slow.pak'; sha256 = $sha; size = 0; blob = "$sha.bin" })) } })
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'slow'))
        $fifo = Get-GameFile $game 'slow.pak'
        & mkfifo $fifo
        $psi = [Diagnostics.ProcessStartInfo]::new('bash')
        foreach ($a in '-c', 'exec 3>"$1"; sleep 1.5', 'writer', $fifo) { $psi.ArgumentList.Add($a) }
        $writer = [Diagnostics.Process]::Start($psi)
        try {
            $run = Invoke-Check -Game $game -BaseUri $programmable.BaseUri
        } finally {
            $writer.WaitForExit()
        }
        $state = $run.Output[0]

        $state.Status | Should -BeExactly 'VESK client is up to date for published patch 4.8.1.'
        $run.PumpCount | Should -BeGreaterOrEqual 8 -Because 'the window reacts every 100 ms while the hash waits'
    }
}

Describe 'Decoding the manifest body' {
    BeforeAll {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game'))
        $json = ConvertTo-ManifestBody @() 'Ærø'
        $utf8 = [Text.Encoding]::UTF8.GetBytes($json)
        $latin1 = [Text.Encoding]::Latin1.GetBytes($json)
        # What ISO-8859-1 makes of the UTF-8 bytes.
        $misread = [Text.Encoding]::Latin1.GetString([Text.Encoding]::UTF8.GetBytes('Ærø'))
    }

    It 'with <Case> shows the version as <Shown>' -ForEach @(
        @{ Case = 'charset=utf-8'; ContentType = 'application/json; charset=utf-8'; Encoded = 'utf8'; Shown = 'Ærø' }
        @{ Case = 'a quoted upper-case charset'; ContentType = 'application/json; charset="UTF-8"'; Encoded = 'utf8'; Shown = 'Ærø' }
        @{ Case = 'charset=utf-8 and a byte-order mark'; ContentType = 'application/json; charset=utf-8'; Encoded = 'utf8bom'; Shown = 'Ærø' }
        @{ Case = 'charset=iso-8859-1'; ContentType = 'application/json; charset=iso-8859-1'; Encoded = 'latin1'; Shown = 'Ærø' }
        @{ Case = 'no charset'; ContentType = 'application/json'; Encoded = 'utf8'; Shown = 'misread' }
        @{ Case = 'no content type'; ContentType = $null; Encoded = 'utf8'; Shown = 'misread' }
        @{ Case = 'no charset, ISO-8859-1 bytes'; ContentType = 'text/plain'; Encoded = 'latin1'; Shown = 'Ærø' }
    ) {
        $bytes = switch ($Encoded) {
            'utf8' { $utf8 }
            'utf8bom' { [byte[]](0xEF, 0xBB, 0xBF) + $utf8 }
            'latin1' { $latin1 }
        }
        $expected = if ($Shown -eq 'misread') { $misread } else { $Shown }
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = $ContentType; Body = [byte[]]$bytes } })

        $state = (Invoke-Check -Game $game -BaseUri $programmable.BaseUri).Output[0]

        $state.Status | Should -BeExactly "VESK client is up to date for published patch $expected."
        $state.Version | Should -BeExactly "GAME PATCH: $expected    |    FILES TO UPDATE: 0"
    }
}

Describe 'Accepting the manifest document' {
    BeforeAll {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game'))
        # A manifest the launcher accepted before; a refused one must leave it.
        $prior = ConvertTo-ManifestBody @() 'prior'
        $checkPrior = {
            $script:ManifestUri = $script:HostBase + '/prior.json'
            Send-Click $btnCheck
            $script:ManifestUri = $script:HostBase + '/launcher/manifest.json'
        }
    }

    It 'a refused document leaves the manifest, the label and the bar as they were' {
        # The refusals themselves: tests/manifest-cases.json.
        $programmable.SetRoutes(@{
            '/prior.json'             = @{ ContentType = 'application/json'; Body = $prior }
            '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = '{"schema":2,"version":"v","files":[]}' }
        })
        $run = Invoke-Check -Game $game -BaseUri $programmable.BaseUri -Before {
            . $checkPrior
            Remove-Item -LiteralPath $script:SettingsFile
            $progress.Value = 321
        }
        $state = $run.Output[0]
        $state.Status | Should -BeExactly 'ERROR: Patch manifest format is not supported.'
        $run.MessageBoxes[-1].Text | Should -BeExactly (Get-FailureBoxText 'Patch manifest format is not supported.' $run)
        $state.Manifest.version | Should -BeExactly 'prior'
        $state.Version | Should -BeExactly 'GAME PATCH: prior    |    FILES TO UPDATE: 0'
        $state.Progress | Should -Be 321
        # The settings are saved before the manifest is fetched.
        Test-Path -LiteralPath ([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher-settings.json')) | Should -BeTrue
    }

    It 'schema <Case> ends the check with the conversion error' -ForEach @(
        @{ Case = 'as the text abc'; Schema = '"abc"'; Value = 'abc' }
        @{ Case = 'outside the 32-bit range'; Schema = '3000000000'; Value = [long]3000000000 }
        @{ Case = 'as an object'; Schema = '{"major":1}'; Value = 'object' }
    ) {
        $programmable.SetRoutes(@{
            '/prior.json'             = @{ ContentType = 'application/json'; Body = $prior }
            '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = "{`"schema`":$Schema,`"version`":`"v`",`"files`":[]}" }
        })
        $source = if ($Value -eq 'object') { [pscustomobject]@{ major = 1 } } else { $Value }
        $expected = try { [void][int]$source; $null } catch { $_.Exception.Message }

        $run = Invoke-Check -Game $game -BaseUri $programmable.BaseUri -Before $checkPrior
        $state = $run.Output[0]

        $expected | Should -Not -BeNullOrEmpty
        $state.Status | Should -BeExactly "ERROR: $expected"
        $state.Manifest.version | Should -BeExactly 'prior'
    }
}

Describe 'A whole manifest by the rule it shares with the publisher (tests/manifest-cases.json)' {
    BeforeAll {
        # Every row served at an address of its own (as UTF-8, the way the
        # publisher reads it), all checked in one launcher run against an
        # empty game folder.
        $rows = @((Get-Content -Raw -LiteralPath ([IO.Path]::Combine($PSScriptRoot, '..', 'manifest-cases.json')) | ConvertFrom-Json).cases)
        $routes = @{}
        for ($i = 0; $i -lt $rows.Count; $i++) {
            $body = $rows[$i].manifest
            if ($rows[$i].many) {
                # $many: count copies of element, {i} in each replaced by its index.
                $element = $rows[$i].many.element
                $body = $body.Replace('$many', ((0..($rows[$i].many.count - 1) | ForEach-Object { $element.Replace('{i}', "$_") }) -join ','))
            }
            $routes["/cases/$i.json"] = @{ ContentType = 'application/json; charset=utf-8'; Body = $body }
        }
        $programmable.SetRoutes($routes)
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'shared'))
        $base = $programmable.BaseUri
        $count = $rows.Count
        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $base
            Send-Text $txtPath $game
            $results = New-Object System.Collections.Generic.List[object]
            for ($i = 0; $i -lt $count; $i++) {
                $script:ManifestUri = "$base/cases/$i.json"
                Send-Click $btnCheck
                $results.Add(@{ Status = $lblStatus.Text; Planned = $script:Planned.ToArray() })
            }
            , $results.ToArray()
        }
        $script:CaseResults = $run.Output[0]
    }

    It '<Launcher> (publisher: <Publisher>): <Case>' -ForEach $manifestCases {
        $result = $script:CaseResults[$Index]
        if ($Launcher -eq 'ok') {
            $result.Status | Should -Match '^(VESK client is up to date for published patch v\.|\d+ file\(s\) require update or repair\. Click APPLY UPDATES\.)$'
            if ($Many) { $result.Planned.Count | Should -Be $Many.count }
            if ($null -ne $Read) {
                $result.Planned.Count | Should -Be @($Read).Count
                for ($k = 0; $k -lt @($Read).Count; $k++) {
                    $entry = $result.Planned[$k]
                    $entry.path | Should -BeExactly $Read[$k].path
                    $entry.target | Should -BeExactly (Get-GameFile $game $Read[$k].path)
                    $entry.size | Should -BeOfType [long]
                    $entry.size | Should -Be $Read[$k].size
                    $entry.sha256 | Should -BeExactly $Read[$k].sha256
                    $entry.blob | Should -BeExactly "$($Read[$k].sha256).bin"
                }
            }
        } else {
            $result.Status | Should -BeExactly "ERROR: $Launcher"
        }
        # The other way round would be a published patch that every player refuses.
        if ($Publisher -eq 'ok') { $Launcher | Should -Be 'ok' -Because 'the publisher passes this manifest' }
    }
}

Describe 'Manifest elements' {
    BeforeAll {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game'))
        $sha = Get-Sha256Hex -Bytes ([Text.Encoding]::UTF8.GetBytes('patched content'))
    }

    # The other element rules: tests/manifest-cases.json.
    It 'size as the text abc ends the check with the conversion error; the plan keeps what came before' {
        $elements = @{ path = 'data/b.pak'; sha256 = $sha; size = 15; blob = "$sha.bin" }, @{ path = 'a.pak'; sha256 = $sha; size = 'abc'; blob = "$sha.bin" }
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = (ConvertTo-ManifestBody $elements 'v') } })
        $expected = try { [void][long]'abc'; $null } catch { $_.Exception.Message }

        $state = (Invoke-Check -Game $game -BaseUri $programmable.BaseUri).Output[0]

        $state.Status | Should -BeExactly "ERROR: $expected"
        # The document was accepted before its elements were read.
        $state.Manifest.version | Should -BeExactly 'v'
        @($state.Planned | ForEach-Object path) | Should -Be @('data/b.pak')
        $state.Version | Should -BeExactly 'GAME PATCH: NOT CHECKED'
    }
}

Describe 'Links met during a check' {
    BeforeAll {
        $bytes = [Text.Encoding]::UTF8.GetBytes('patched content')
        $outside = [IO.Path]::Combine($TestDrive, 'outside')
        [void][IO.Directory]::CreateDirectory($outside)
        [IO.File]::WriteAllBytes([IO.Path]::Combine($outside, 'b.pak'), $bytes)
    }

    # A check walks each folder once; what lies in a folder it has walked is
    # still looked at itself.
    It 'refuses <Case> after plain files of the same folder' -ForEach @(
        @{ Case = 'a linked file'; Plain = 'data/a.pak'; Path = 'data/b.pak'; Link = 'data/b.pak'; To = 'outside/b.pak' }
        @{ Case = 'a dangling linked file'; Plain = 'data/a.pak'; Path = 'data/b.pak'; Link = 'data/b.pak'; To = 'outside/gone.pak' }
        @{ Case = 'a linked file two folders down'; Plain = 'data/a.pak', 'data/deep/a.pak'; Path = 'data/deep/b.pak'; Link = 'data/deep/b.pak'; To = 'outside/b.pak' }
        @{ Case = 'a linked folder'; Plain = 'data/a.pak'; Path = 'data/sub/b.pak'; Link = 'data/sub'; To = 'outside' }
    ) {
        $plainFiles = [ordered]@{}
        foreach ($p in $Plain) { $plainFiles[$p] = $bytes }
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, "game-$([Guid]::NewGuid().ToString('N'))")) -Files $plainFiles
        $link = Get-GameFile $game $Link
        $target = [IO.Path]::Combine($TestDrive, $To)
        if ($Link -eq 'data/sub') { [void][IO.Directory]::CreateSymbolicLink($link, $target) } else { [void][IO.File]::CreateSymbolicLink($link, $target) }
        $elements = @(foreach ($p in $Plain) { New-Entry $p $bytes }) + @(New-Entry $Path $bytes)
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = (ConvertTo-ManifestBody $elements) } })

        $state = (Invoke-Check -Game $game -BaseUri $programmable.BaseUri).Output[0]

        $state.Status | Should -BeExactly "ERROR: Refusing to follow link/junction: $Path"
    }
}

Describe 'Status line and progress while checking <Count> elements' -ForEach @(
    @{ Count = 1; Checks = @(); Progress = @(1000) }
    @{ Count = 9; Checks = @(); Progress = @(111, 222, 333, 444, 556, 667, 778, 889, 1000) }
    @{ Count = 12; Checks = @(10); Progress = @(83, 167, 250, 333, 417, 500, 583, 667, 750, 833, 917, 1000) }
    @{ Count = 16; Checks = @(10); Progress = @(62, 125, 188, 250, 312, 375, 438, 500, 562, 625, 688, 750, 812, 875, 938, 1000) }
    @{ Count = 20; Checks = @(10, 20); Progress = @(50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 850, 900, 950, 1000) }
) {
    It 'reports every tenth element and moves the bar once per element, half to even' {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, "game$Count"))
        $elements = foreach ($i in 1..$Count) { New-Entry "data/f$i.pak" ([Text.Encoding]::UTF8.GetBytes("file $i")) }
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = (ConvertTo-ManifestBody @($elements)) } })

        $run = Invoke-Check -Game $game -BaseUri $programmable.BaseUri
        $state = $run.Output[0]

        $expected = @('Connecting to Hollowmere patch server...') + @($Checks | ForEach-Object { "Checking files: $_ / $Count" }) +
            @("$Count file(s) require update or repair. Click APPLY UPDATES.")
        Get-Texts $run $state.Mark 'lblStatus' 'Text' | Should -Be $expected
        Get-Texts $run $state.Mark 'progress' 'Value' | Should -Be (@($Progress) + 0)
    }
}

Describe 'A check of thousands of elements' {
    It 'moves the bar at most once per mille and plans exactly the files that differ' {
        # 2,500 elements: twelve present files of the right length, every
        # third of them with other bytes, hashed several at a time with
        # hashers that go from file to file; the rest missing.
        $present = [ordered]@{}
        $elements = New-Object 'System.Collections.Generic.List[object]'
        $expected = New-Object 'System.Collections.Generic.List[string]'
        for ($i = 1; $i -le 2500; $i++) {
            $path = 'data/{0:d2}/f{1:d4}.pak' -f ($i % 40), $i
            $bytes = [Text.Encoding]::UTF8.GetBytes("content of file $i " + ('x' * ($i % 97)))
            $elements.Add((New-Entry $path $bytes))
            if ($i % 200 -eq 0) {
                $onDisk = [byte[]]$bytes.Clone()
                if ($i % 600 -eq 0) { $onDisk[0] = $onDisk[0] -bxor 1 }
                $present[$path] = $onDisk
                if ($i % 600 -eq 0) { $expected.Add($path) }
            } else {
                $expected.Add($path)
            }
        }
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'thousands')) -Files $present
        $programmable.SetRoutes(@{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = (ConvertTo-ManifestBody $elements.ToArray()) } })

        $run = Invoke-Check -Game $game -BaseUri $programmable.BaseUri
        $state = $run.Output[0]

        $state.Status | Should -BeExactly "$($expected.Count) file(s) require update or repair. Click APPLY UPDATES."
        @($state.Planned | ForEach-Object path) | Should -Be $expected.ToArray()
        $bar = Get-Texts $run $state.Mark 'progress' 'Value'
        $bar.Count | Should -BeLessOrEqual 1001 -Because 'a value for each per mille at most, then 0'
        for ($k = 1; $k -lt $bar.Count - 1; $k++) { $bar[$k] | Should -BeGreaterThan $bar[$k - 1] }
        $bar[-2] | Should -Be 1000
        $bar[-1] | Should -Be 0
    }
}

Describe 'What a failed check leaves behind' {
    BeforeAll {
        # Ten published files; the game has all but the second and the fourth.
        $files = [ordered]@{}
        foreach ($i in 1..10) { $files['data/f{0:d2}.pak' -f $i] = "content of file $i" }
        $present = [ordered]@{}
        foreach ($k in $files.Keys) { if ($k -notin 'data/f02.pak', 'data/f04.pak') { $present[$k] = $files[$k] } }
        $priorSha = Get-Sha256Hex -Bytes ([Text.Encoding]::UTF8.GetBytes('prior'))
        $prior = ConvertTo-ManifestBody @([ordered]@{ path = 'data/prior.pak'; sha256 = $priorSha; size = 5; blob = "$priorSha.bin" }) 'prior'
        $priorVersion = 'GAME PATCH: prior    |    FILES TO UPDATE: 1'
        $closedPort = & {
            $listener = [Net.Sockets.TcpListener]::new([Net.IPAddress]::Loopback, 0)
            $listener.Start(); $port = $listener.LocalEndpoint.Port; $listener.Stop(); $port
        }
    }

    It '<Case>: Manifest <Manifest>, <Planned> planned, progress <Progress>' -ForEach @(
        @{ Case = 'a file in place of the folder in the box'; NoFolder = $true; Message = 'is a file, not a folder'; Manifest = 'prior'; Planned = 1; Progress = 321; Saved = $false }
        @{ Case = 'connection refused'; Unreachable = $true; Message = 'platform'; Manifest = 'prior'; Planned = 1; Progress = 321; Saved = $true }
        @{ Case = 'status 404'; Route = @{ Status = 404; ContentType = 'text/plain'; Body = 'not here' }; Message = '\b404\b'; Manifest = 'prior'; Planned = 1; Progress = 321; Saved = $true }
        @{ Case = 'status 500'; Route = @{ Status = 500; ContentType = 'text/plain'; Body = 'broken' }; Message = '\b500\b'; Manifest = 'prior'; Planned = 1; Progress = 321; Saved = $true }
        @{ Case = 'a connection dropped mid-body'; Route = @{ ContentType = 'application/json'; Body = ('{"schema":1,"version":"v","files":[]}' + ' ' * 4000); CloseAfter = 100 }; Message = 'platform'; Manifest = 'prior'; Planned = 1; Progress = 321; Saved = $true }
        @{ Case = 'an HTML page'; Route = @{ ContentType = 'text/html'; Body = '<html><body>Maintenance</body></html>' }; Message = 'Patch manifest format is not supported.'; Manifest = 'prior'; Planned = 1; Progress = 321; Saved = $true }
        @{ Case = 'schema abc'; Route = @{ ContentType = 'application/json'; Body = '{"schema":"abc","version":"v","files":[]}' }; Message = 'conversion int'; Manifest = 'prior'; Planned = 1; Progress = 321; Saved = $true }
        @{ Case = 'the first element with bad metadata'; Break = { param($f) $f[0].sha256 = 'nope' }; Message = 'Invalid patch metadata: data/f01.pak'; Manifest = 'new'; Planned = 0; Progress = 321; Saved = $true }
        @{ Case = 'the third element with size abc'; Break = { param($f) $f[2].size = 'abc' }; Message = 'conversion long'; Manifest = 'new'; Planned = 1; Progress = 200; Saved = $true }
        @{ Case = 'the fifth element unsafe'; Break = { param($f) $f[4].path = 'data/../outside.pak' }; Message = 'Unsafe patch path: data/../outside.pak'; Manifest = 'new'; Planned = 2; Progress = 400; Saved = $true }
        @{ Case = 'the sixth element a duplicate'; Break = { param($f) $f[5].path = 'DATA\F02.pak' }; Message = 'Duplicate patch path: DATA\F02.pak'; Manifest = 'new'; Planned = 2; Progress = 500; Saved = $true }
        @{ Case = 'the seventh file unreadable'; Lock = 'data/f07.pak'; Message = 'platform'; Manifest = 'new'; Planned = 2; Progress = 600; Saved = $true }
    ) {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N'))) -Files $present
        $elements = @(foreach ($k in $files.Keys) { New-Entry $k ([Text.Encoding]::UTF8.GetBytes($files[$k])) })
        if ($Break) { & $Break $elements }
        $route = if ($Route) { $Route } else { @{ ContentType = 'application/json'; Body = (ConvertTo-ManifestBody $elements 'new') } }
        $programmable.SetRoutes(@{
            '/prior.json'             = @{ ContentType = 'application/json'; Body = $prior }
            '/launcher/manifest.json' = $route
        })
        $expected = switch ($Message) {
            'conversion int' { try { [void][int]'abc' } catch { $_.Exception.Message } }
            'conversion long' { try { [void][long]'abc' } catch { $_.Exception.Message } }
            default { $Message }
        }
        $base = $programmable.BaseUri
        $deadBase = "https://localhost:$closedPort"
        $lock = if ($Lock) { [IO.File]::Open((Get-GameFile $game $Lock), 'Open', 'ReadWrite', 'None') }
        try {
            $run = Invoke-Check -Game $game -BaseUri $base -Before {
                $script:ManifestUri = $base + '/prior.json'
                Send-Click $btnCheck
                $script:ManifestUri = $base + '/launcher/manifest.json'
                if ($Unreachable) { Use-PatchServer $deadBase }
                # Gone from under the box (typing another folder would drop the plan),
                # a file in its place: no install can go there either.
                if ($NoFolder) { [IO.Directory]::Move($game, "$game-gone"); [IO.File]::WriteAllText($game, 'a file') }
                Remove-Item -LiteralPath $script:SettingsFile
                $progress.Value = 321
            }
        } finally {
            if ($lock) { $lock.Dispose() }
        }
        $state = $run.Output[0]

        if ($expected -eq 'platform') {
            $state.Status | Should -Match '^ERROR: \S'
            $state.Status | Should -Not -Match 'Patch manifest|Invalid patch|Select an existing'
        } elseif ($expected -match '^is a file') {
            $state.Status | Should -BeExactly "ERROR: $game is a file, not a folder. Choose another folder."
        } elseif ($expected -match '^\\b') {
            $state.Status | Should -Match "^ERROR: .*$expected"
        } else {
            $state.Status | Should -BeExactly "ERROR: $expected"
        }
        $state.Manifest.version | Should -BeExactly $Manifest
        @($state.Planned | ForEach-Object path) | Should -Be @(
            if ($Manifest -eq 'prior') { 'data/prior.pak' } else { @('data/f02.pak', 'data/f04.pak') | Select-Object -First $Planned })
        $state.Version | Should -BeExactly $priorVersion
        $state.Progress | Should -Be $Progress
        $state.Update | Should -Be ($Planned -gt 0)
        Test-Path -LiteralPath ([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher-settings.json')) | Should -Be $Saved
    }
}
