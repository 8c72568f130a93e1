# APPLY UPDATES: each planned file downloaded beside its target, verified, and
# put in place in one step with the old file moved into the backup tree; what
# stays behind after failures, cancels, links that appear mid-download, and a
# script host killed mid-download. Run with SSL_CERT_FILE pointing at the test CA.

BeforeDiscovery {
    $Messages = Import-PowerShellDataFile ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PlayerMessages.psd1'))
}

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $programmable = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 404 } }
    $publishRoot = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-apply-' + [Guid]::NewGuid().ToString('N'))
    [void][IO.Directory]::CreateDirectory($publishRoot)
    $nginx = Start-NginxPatchServer -Root $publishRoot

    $tempName = '^\.hm-download-[0-9a-f]{32}\.tmp$'

    # What a run leaves behind, read inside a scenario (a hashtable: the bench
    # keeps only the base object of what a scenario outputs).
    function Get-RunState {
        @{
            Status = $lblStatus.Text; Version = $lblVersion.Text; Progress = $progress.Value
            Planned = $script:Planned.Count; Update = $btnUpdate.Enabled; ManifestVersion = "$($script:Manifest.version)"
            Closed = $window.IsClosed; Cancel = $script:Cancel
        }
    }

    # CHECK / REPAIR, then -Between (to change the plan, the box or the routes,
    # or to schedule pump events), then APPLY UPDATES -Times times.
    function Invoke-Apply {
        param([string]$Game, [string]$BaseUri, [scriptblock]$Between = {}, [double]$StallLimit = 60, [int]$Times = 1)
        Invoke-Launcher -Scenario {
            Use-PatchServer $BaseUri
            $script:StallSeconds = $StallLimit
            Send-Text $txtPath $Game
            Send-Click $btnCheck
            $checked = Get-RunState
            . $Between
            $mark = Get-BenchSequence
            $runs = @(foreach ($n in 1..$Times) {
                Send-Click $btnUpdate
                Get-RunState
            })
            @{ Checked = $checked; Mark = $mark; Runs = @($runs); After = $runs[-1] }
        }
    }

    function Get-Backups([string]$Game) {
        $root = [IO.Path]::Combine($Game, '.hollowmere-backups')
        if (-not [IO.Directory]::Exists($root)) { return @() }
        @(Get-ChildItem -LiteralPath $root -Force | Sort-Object Name | ForEach-Object Name)
    }

    function Get-BackupFile([string]$Game, [string]$Batch, [string]$Relative) {
        [IO.Path]::Combine($Game, '.hollowmere-backups', $Batch, $Relative.Replace('/', [IO.Path]::DirectorySeparatorChar))
    }

    # What a failed or canceled run may leave: only the partial downloads of
    # $Entries (those not installed), none longer than its blob.
    function Assert-OnlyPartials([string]$Game, [object[]]$Entries) {
        $allowed = @{}
        foreach ($e in $Entries) { $allowed[(Get-DownloadTempPath $Game $e)] = $e.size }
        foreach ($left in Get-DownloadLeftover $Game) {
            $allowed.ContainsKey($left) | Should -BeTrue -Because "$left is a partial download of a file not installed"
            ([IO.FileInfo]$left).Length | Should -BeLessOrEqual $allowed[$left]
        }
    }

    # The stamp a batch id starts with, as a UTC time.
    function ConvertFrom-BatchId([string]$Id) {
        [DateTime]::ParseExact($Id.Substring(0, 15), 'yyyyMMdd-HHmmss', [Globalization.CultureInfo]::InvariantCulture,
            [Globalization.DateTimeStyles]'AssumeUniversal, AdjustToUniversal')
    }
}

AfterAll {
    Stop-AllTestServers
    Remove-Item -LiteralPath $publishRoot -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'APPLY UPDATES from <Server>' -ForEach @(
    @{ Server = 'nginx' }
    @{ Server = 'programmable' }
) {
    BeforeAll {
        $tree = Publish-PatchTree -Root $publishRoot -Version '4.8.2' -Files ([ordered]@{
            'data/changed.pak'         = 300000
            'data/new/deep/added.pak'  = 1000
            'same.pak'                 = 500
            'empty.pak'                = ''
        })
        $published = @{}
        foreach ($e in $tree.Entries) { $published[$e.path] = $e }
        $base = if ($Server -eq 'nginx') { $nginx.BaseUri } else {
            $programmable.SetRoutes((New-TreeRoutes $tree))
            $programmable.BaseUri
        }
    }

    It 'installs new files without and changed files with a backup, then empties the plan' {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game')) -Files ([ordered]@{
            'data/changed.pak' = 250000
            'same.pak'         = $published['same.pak'].Bytes
        })
        $oldSha = Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/changed.pak')
        $skip = if ($Server -eq 'programmable') { @($programmable.Requests()).Count }
        $started = [DateTime]::UtcNow.AddSeconds(-1)
        $temps = New-Object 'System.Collections.Generic.List[string]'

        $run = Invoke-Apply -Game $game -BaseUri $base -Between {
            # Every status text, however fast the files go by.
            $script:StatusMilliseconds = 0
            # Note every temporary file seen while the files download.
            Register-PumpWhen {
                foreach ($t in Get-DownloadLeftover $Game) { if (-not $temps.Contains($t)) { $temps.Add($t) } }
                $lblStatus.Text -like 'Update completed*'
            } { }
        }
        $ended = [DateTime]::UtcNow.AddSeconds(1)
        $out = $run.Output[0]
        $after = $out.After

        $out.Checked.Planned | Should -Be 3
        $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
        $after.Planned | Should -Be 0
        $after.Update | Should -BeFalse
        $after.Progress | Should -Be 0
        $after.ManifestVersion | Should -BeExactly '4.8.2'
        $after.Version | Should -BeExactly 'GAME PATCH: 4.8.2    |    FILES TO UPDATE: 3' -Because 'the run leaves the line of the check'

        foreach ($path in 'data/changed.pak', 'data/new/deep/added.pak', 'empty.pak', 'same.pak') {
            Get-Sha256Hex -LiteralPath (Get-GameFile $game $path) | Should -BeExactly $published[$path].sha256
        }
        $batches = @(Get-Backups $game)
        $batches.Count | Should -Be 1
        $batches[0] | Should -Match '^\d{8}-\d{6}$'
        $stamp = ConvertFrom-BatchId $batches[0]
        $stamp | Should -BeGreaterOrEqual $started.AddTicks(-$started.Ticks % [TimeSpan]::TicksPerSecond)
        $stamp | Should -BeLessOrEqual $ended
        $backedUp = @(Get-ChildItem -LiteralPath ([IO.Path]::Combine($game, '.hollowmere-backups')) -Recurse -File -Force | ForEach-Object FullName)
        $backedUp | Should -Be @(Get-BackupFile $game $batches[0] 'data/changed.pak')
        Get-Sha256Hex -LiteralPath $backedUp[0] | Should -BeExactly $oldSha

        $texts = @($run.Journal | Where-Object { $_.Seq -gt $out.Mark -and $_.Name -eq 'lblStatus' -and $_.Member -eq 'Text' } | ForEach-Object Value)
        $texts[0] | Should -BeExactly 'Downloading 1 / 3: data/changed.pak (0.0 of 0.3 MB)'
        $texts[-1] | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
        # Each file in plan order, with the bytes of the whole plan rising.
        $named = New-Object 'System.Collections.Generic.List[string]'
        $done = 0.0
        foreach ($text in $texts[0..($texts.Count - 2)]) {
            $text -match '^(?<file>Downloading \d / 3: \S+) \((?<done>\d\.\d) of 0\.3 MB(, [\d,]+\.\d MB/s(, \d+(:\d\d)+ left)?)?\)$' | Should -BeTrue -Because $text
            if ($named.Count -eq 0 -or $named[-1] -cne $Matches.file) { $named.Add($Matches.file) }
            [double]$Matches.done | Should -BeGreaterOrEqual $done
            $done = [double]$Matches.done
        }
        $named | Should -Be @(
            'Downloading 1 / 3: data/changed.pak'
            'Downloading 2 / 3: data/new/deep/added.pak'
            'Downloading 3 / 3: empty.pak'
        )
        $done | Should -Be 0.3
        # The bar shows the bytes received of the whole plan, then 0 once all is in place.
        $bar = @($run.Journal | Where-Object { $_.Seq -gt $out.Mark -and $_.Name -eq 'progress' -and $_.Member -eq 'Value' } | ForEach-Object Value)
        for ($i = 1; $i -lt $bar.Count - 1; $i++) { $bar[$i] | Should -BeGreaterOrEqual $bar[$i - 1] }
        $bar[-2] | Should -Be 1000
        $bar[-1] | Should -Be 0

        # Temporary files only beside their targets, one for each of the first two at least.
        $folders = @('data/changed.pak', 'data/new/deep/added.pak', 'empty.pak' | ForEach-Object { [IO.Path]::GetDirectoryName((Get-GameFile $game $_)) })
        foreach ($t in $temps) {
            [IO.Path]::GetFileName($t) | Should -Match $tempName
            [IO.Path]::GetDirectoryName($t) | Should -BeIn $folders
        }
        foreach ($f in $folders[0..1]) { @($temps | Where-Object { [IO.Path]::GetDirectoryName($_) -eq $f }).Count | Should -Be 1 }
        Get-DownloadLeftover $game | Should -BeNullOrEmpty
        Get-OpenHandle $game | Should -BeNullOrEmpty

        if ($Server -eq 'programmable') {
            $requests = @($programmable.Requests() | Select-Object -Skip $skip)
            $blobPaths = @('data/changed.pak', 'data/new/deep/added.pak', 'empty.pak' | ForEach-Object { "/launcher/files/$($published[$_].blob)" })
            $requests[0].Path | Should -BeExactly '/launcher/manifest.json'
            # Several are in flight at once, so they may arrive in any order.
            @($requests | Select-Object -Skip 1 | ForEach-Object Path | Sort-Object) | Should -Be @($blobPaths | Sort-Object)
            $requests[0].Headers['Cache-Control'] | Should -BeExactly 'no-cache'
            foreach ($r in $requests | Select-Object -Skip 1) { $r.Headers.ContainsKey('Cache-Control') | Should -BeFalse }
        }
    }
}

Describe 'APPLY UPDATES of many files from nginx' {
    BeforeAll {
        # The cap on downloads in flight, as the launcher names it.
        $cap = Get-LauncherLimit MaxInFlight
    }

    It 'keeps its connections within the cap and opens more than 4 where the line has <Line>' -ForEach @(
        @{ Line = 'no delay (loopback)'; DelayMs = 0; MoreThan = 0 }
        @{ Line = 'a 30 ms round trip'; DelayMs = 15; MoreThan = 4 }
    ) {
        $cap | Should -BeGreaterThan 4
        $files = [ordered]@{}
        foreach ($i in 1..120) { $files['data/m/f{0:d3}.pak' -f $i] = 1000 + 37 * $i }
        $served = Invoke-OnNginxTree -Files $files -Name "many-$DelayMs" -Action {
            param($server, $game)
            $base = $server.BaseUri
            $relay = $null
            if ($DelayMs -gt 0) {
                $relay = Start-LineRelay -TargetPort $server.Port -DelayMs $DelayMs
                $base = $relay.BaseUri
            }
            try {
                $after = (Invoke-Apply -Game $game -BaseUri $base).Output[0].After
            } finally {
                if ($null -ne $relay) { $relay.Stop() }
            }
            @{ After = $after; BlobLines = @([IO.File]::ReadAllLines($server.AccessLog) | Where-Object { $_ -match '"GET /launcher/files/' }) }
        }
        $tree, $game, $after, $blobLines = $served.Tree, $served.Game, $served.Result.After, $served.Result.BlobLines

        $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        foreach ($e in $tree.Entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
        $blobLines.Count | Should -Be 120
        $connections = @($blobLines | ForEach-Object { if ($_ -match ' conn=(\d+) ') { $Matches[1] } } | Sort-Object -Unique)
        $connections.Count | Should -BeLessOrEqual $cap -Because 'one client keeps its connections for the whole run, one for each download in flight at most'
        $connections.Count | Should -BeGreaterThan $MoreThan -Because 'a round trip calls for more small files in flight than 4'
    }
}

Describe 'A close request while several downloads are in flight' {
    It 'stops them all, keeps their partial files to be continued and what was installed' {
        $files = [ordered]@{ 'data/a.pak' = 3000; 'data/b.pak' = 600000; 'data/c.pak' = 600000; 'data/d.pak' = 600000 }
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files $files
        $slow = @{ Trickle = @{ Bytes = 65536; IntervalMs = 100 } }
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/b.pak' = $slow; 'data/c.pak' = $slow; 'data/d.pak' = $slow }))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game')) -Files ([ordered]@{ 'data/a.pak' = 'old a'; 'data/b.pak' = 'old b' })
        $seen = @{}

        $run = Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between {
            # The first file in place and three temporary files growing at once.
            Register-PumpWhen { ([IO.FileInfo](Get-GameFile $Game 'data/a.pak')).Length -eq 3000 -and
                @(Get-DownloadLeftover $Game | Where-Object { ([IO.FileInfo]$_).Length -gt 0 }).Count -eq 3 } {
                $seen.Temps = @(Get-DownloadLeftover $Game)
                Send-CloseRequest
            }
        }
        $after = $run.Output[0].After

        $seen.Temps.Count | Should -Be 3
        $after.Status | Should -BeExactly 'ERROR: Update canceled. You may resume by clicking Check / Repair.'
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/a.pak') | Should -BeExactly $tree.Entries[0].sha256
        [IO.File]::ReadAllText((Get-GameFile $game 'data/b.pak')) | Should -BeExactly 'old b'
        [IO.File]::Exists((Get-GameFile $game 'data/c.pak')) | Should -BeFalse
        @(Get-DownloadLeftover $game | Sort-Object) | Should -Be @($seen.Temps | Sort-Object)
        Assert-OnlyPartials $game $tree.Entries[1..3]
        Get-OpenHandle $game | Should -BeNullOrEmpty
        Wait-Until { -not (Get-EstablishedConnection $programmable.Port) } 5 | Should -BeTrue -Because 'every download in flight let its connection go'
    }
}

Describe 'APPLY UPDATES refused before it starts' {
    BeforeAll {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'fresh/new.pak' = 100 })
        $entry = $tree.Entries[0]
    }

    It 'without an accepted manifest' {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'unchecked'))
        $run = Invoke-Launcher -Scenario {
            Send-Text $txtPath $game
            Invoke-Safe { Apply-Updates }
            $lblStatus.Text
        }
        $run.Output[0] | Should -BeExactly 'ERROR: Click CHECK / REPAIR before applying updates.'
    }

    It '<Case>: "<Message>" and nothing fetched or created' -ForEach @(
        @{ Case = 'the box no longer holds a game folder'; Change = { [IO.File]::Delete([IO.Path]::Combine($Game, 'bin64', 'vesk.bin')) }; Message = 'This folder is missing bin64\vesk.bin. Select the root VESK 4.8 folder.' }
        @{ Case = 'an upper-case blob'; Change = { $script:Planned[0].blob = $script:Planned[0].blob.ToUpperInvariant() }; Message = 'Invalid content address in patch manifest.' }
        @{ Case = 'a blob of other digits'; Change = { $script:Planned[0].blob = ('0' * 64) + '.bin' }; Message = 'Invalid content address in patch manifest.' }
        @{ Case = 'a blob with a line end after .bin'; Change = { $script:Planned[0].blob += "`n" }; Message = 'Invalid content address in patch manifest.' }
        @{ Case = 'a blob with more after .bin'; Change = { $script:Planned[0].blob += '.gz' }; Message = 'Invalid content address in patch manifest.' }
        @{ Case = 'a path made unsafe'; Change = { $script:Planned[0].path = 'fresh/../../x.pak' }; Message = 'Unsafe patch path: fresh/../../x.pak' }
    ) {
        $programmable.SetRoutes((New-TreeRoutes $tree))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N')))
        $skip = @($programmable.Requests()).Count

        $run = Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between $Change
        $after = $run.Output[0].After

        $after.Status | Should -BeExactly "ERROR: $Message"
        $after.Planned | Should -Be 1
        @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path) | Should -Be @('/launcher/manifest.json')
        [IO.Directory]::Exists((Get-GameFile $game 'fresh')) | Should -BeFalse
        Get-Backups $game | Should -BeNullOrEmpty
    }
}

Describe 'A plan belongs to the folder it was checked for' {
    BeforeAll {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'data/a.pak' = 1000 })
    }

    It 'typing <When> leaves APPLY with "<Message>" and writes to neither folder' -ForEach @(
        @{ When = 'another folder after the check'; Message = 'Click CHECK / REPAIR before applying updates.'; Button = $false }
        @{ When = 'another folder while the manifest downloads'; During = $true; Message = 'The update plan was made for another folder. Click CHECK / REPAIR for this folder first.'; Button = $true }
    ) {
        $unique = [Guid]::NewGuid().ToString('N')
        $checked = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, "checked-$unique")) -Files ([ordered]@{ 'data/a.pak' = 'old a' })
        $other = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, "other-$unique")) -Files ([ordered]@{ 'data/a.pak' = 'other a' })
        $routes = New-TreeRoutes $tree
        # Half a second before the manifest's headers: the check pumps while it waits.
        if ($During) { $routes['/launcher/manifest.json'].HeaderDelayMs = 500 }
        $programmable.SetRoutes($routes)
        $skip = @($programmable.Requests()).Count

        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $programmable.BaseUri
            Send-Text $txtPath $checked
            # The first pump is the status line "Connecting ..."; the third is inside the wait.
            if ($During) { Register-PumpEvent 3 -Box $txtPath -Text $other }
            Send-Click $btnCheck
            if (-not $During) { Send-Text $txtPath $other }
            $state = Get-RunState
            Invoke-Safe { Apply-Updates }
            $state.After = $lblStatus.Text
            $state
        }
        $out = $run.Output[0]

        $out.Update | Should -Be $Button
        $out.After | Should -BeExactly "ERROR: $Message"
        [IO.File]::ReadAllText((Get-GameFile $checked 'data/a.pak')) | Should -BeExactly 'old a'
        [IO.File]::ReadAllText((Get-GameFile $other 'data/a.pak')) | Should -BeExactly 'other a'
        Get-Backups $checked | Should -BeNullOrEmpty
        Get-Backups $other | Should -BeNullOrEmpty
        @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path) | Should -Be @('/launcher/manifest.json')
    }
}

Describe 'A backup tree that is a link' {
    It '<Case>: refused, nothing moved through it' -ForEach @(
        @{ Case = 'a link to a folder outside the game'; Dangling = $false }
        @{ Case = 'a dangling link to a place outside the game'; Dangling = $true }
    ) {
        $unique = [Guid]::NewGuid().ToString('N')
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, "published-$unique")) -Files ([ordered]@{ 'data/a.pak' = 1000 })
        $programmable.SetRoutes((New-TreeRoutes $tree))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, "game-$unique")) -Files ([ordered]@{ 'data/a.pak' = 'old a' })
        $outside = [IO.Path]::Combine($TestDrive, "outside-$unique")
        if (-not $Dangling) { [void][IO.Directory]::CreateDirectory($outside) }
        [void][IO.Directory]::CreateSymbolicLink([IO.Path]::Combine($game, '.hollowmere-backups'), $outside)

        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri).Output[0].After

        $after.Status | Should -Match '^ERROR: Refusing to follow link/junction: \.hollowmere-backups/\d{8}-\d{6}(-\d+)?/data/a\.pak$'
        [IO.File]::ReadAllText((Get-GameFile $game 'data/a.pak')) | Should -BeExactly 'old a'
        if ($Dangling) { [IO.Directory]::Exists($outside) | Should -BeFalse }
        else { @(Get-ChildItem -LiteralPath $outside -Recurse -Force) | Should -BeNullOrEmpty }
        # The verified download stays for the next run to check again.
        Assert-OnlyPartials $game $tree.Entries
        $after.Planned | Should -Be 1
    }
}

Describe 'A run that fails on the third of five files: <Case>' -ForEach @(
    @{ Case = 'status 404'; Route = @{ Status = 404; ContentType = 'text/plain'; Body = 'gone' }; Message = '\b404\b' }
    @{ Case = 'one changed byte'; Route = @{ FlipByte = 1000 }; Message = $Messages.HashMismatch }
    @{ Case = 'a short body'; Route = @{ ContentLength = $false }; Truncate = 200000; Message = $Messages.SizeMismatch }
    @{ Case = 'an endless body'; Route = @{ Endless = $true }; Message = $Messages.SizeMismatch }
    @{ Case = 'a dropped connection'; Route = @{ CloseAfter = 65536 }; Message = 'platform'; Kept = $true }
    @{ Case = 'a stalled body'; Route = @{ StallAfter = 65536 }; Message = 'Download stalled: no data received for 1 seconds.'; StallLimit = 1; Kept = $true }
) {
    # A body of 256 KiB at most is copied into its file whole, a larger one read record by record.
    It 'keeps files one and two installed with backups, leaves three to five alone and only partials that can be continued (c.pak <Read>)' -ForEach @(
        @{ Read = 'read record by record'; Size = 300000 }
        @{ Read = 'copied whole'; Size = 100000 }
    ) {
        $files = [ordered]@{ 'a.pak' = 2000; 'data/b.pak' = 3000; 'data/c.pak' = $Size; 'data/d.pak' = 4000; 'e.pak' = 5000 }
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, "published-$Size")) -Files $files
        $route = $Route.Clone()
        # The table's offsets are for 300,000 bytes.
        foreach ($at in 'CloseAfter', 'StallAfter') { if ($route.ContainsKey($at)) { $route[$at] = [int]($route[$at] * $Size / 300000) } }
        if ($Truncate) {
            $Truncate = [int]($Truncate * $Size / 300000)
            # The same bytes, cut short, with a body that ends cleanly.
            $route.BodyFile = [IO.Path]::Combine($TestDrive, "truncated-$Size.bin")
            [IO.File]::WriteAllBytes($route.BodyFile, $tree.Entries[2].Bytes[0..($Truncate - 1)])
        }
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/c.pak' = $route }))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, "game-$Size")) -Files ([ordered]@{
            'a.pak' = 'old a'; 'data/b.pak' = 'old b'; 'data/c.pak' = 'old c'; 'e.pak' = 'old e'
        })
        $limit = if ($StallLimit) { $StallLimit } else { 60 }

        # Should reading ever go on past the size, close the window at 32 MiB
        # rather than fill the disk; the failure then names the cancel.
        $watchdog = if ($Route.Endless) {
            { Register-PumpWhen {
                $lblStatus.Text -like 'ERROR:*' -or @([IO.Directory]::GetFiles((Get-GameFile $Game 'data'), '.hm-download-*') |
                    Where-Object { ([IO.FileInfo]$_).Length -gt 32MB }).Count -gt 0
            } { if ($lblStatus.Text -notlike 'ERROR:*') { Send-CloseRequest } } }
        } else { {} }
        $run = Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -StallLimit $limit -Between $watchdog
        $after = $run.Output[0].After

        if ($Message -eq 'platform') {
            $after.Status | Should -Match '^ERROR: \S'
            $after.Status | Should -Not -Match 'Downloaded file|Download stalled|Update canceled|Canceled'
        } elseif ($Message.StartsWith('\b')) {
            $after.Status | Should -Match "^ERROR: .*$Message"
        } else {
            $after.Status | Should -BeExactly "ERROR: $Message"
        }
        foreach ($e in $tree.Entries | Select-Object -First 2) {
            Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256
        }
        $batch = @(Get-Backups $game)
        $batch.Count | Should -Be 1
        [IO.File]::ReadAllText((Get-BackupFile $game $batch[0] 'a.pak')) | Should -BeExactly 'old a'
        [IO.File]::ReadAllText((Get-BackupFile $game $batch[0] 'data/b.pak')) | Should -BeExactly 'old b'
        [IO.File]::Exists((Get-BackupFile $game $batch[0] 'data/c.pak')) | Should -BeFalse
        [IO.File]::ReadAllText((Get-GameFile $game 'data/c.pak')) | Should -BeExactly 'old c'
        [IO.File]::Exists((Get-GameFile $game 'data/d.pak')) | Should -BeFalse
        [IO.File]::ReadAllText((Get-GameFile $game 'e.pak')) | Should -BeExactly 'old e'
        # The failed file's partial stays only while it can still verify.
        [IO.File]::Exists((Get-DownloadTempPath $game $tree.Entries[2])) | Should -Be ([bool]$Kept)
        Assert-OnlyPartials $game $tree.Entries[2..4]
        Get-OpenHandle $game | Should -BeNullOrEmpty

        # The plan is kept whole, so APPLY UPDATES stays available.
        $after.Planned | Should -Be 5
        $after.Update | Should -BeTrue
        $after.ManifestVersion | Should -BeExactly '4.8.1'
        # The bar keeps what was received until the failure.
        $after.Progress | Should -BeGreaterThan 0
    }
}

Describe 'A small file that trickles' {
    It 'is installed when data comes within the stall time, though its whole body takes longer' {
        # Six pieces 0.4 s apart: 2 s in all, twice the stall time, for a body copied whole.
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'data/slow.pak' = 98304; 'data/next.pak' = 1000 })
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/slow.pak' = @{ Trickle = @{ Bytes = 16384; IntervalMs = 400 } } }))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game'))

        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -StallLimit 1).Output[0].After

        $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        foreach ($e in $tree.Entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
        Get-DownloadLeftover $game | Should -BeNullOrEmpty
    }
}

Describe 'A file that cannot be put in place' {
    It '<Case>: the platform''s text, the target unchanged and only its verified download left' -ForEach @(
        @{ Case = 'a folder stands at the target'; Path = 'data/x.pak'; Present = 'DIR' }
        @{ Case = 'a file stands where the backup tree goes'; Path = 'data/x.pak'; Present = 'old x'; Blocker = '.hollowmere-backups' }
        @{ Case = 'a file stands where a new file''s folder goes'; Path = 'data/sub/x.pak'; Blocker = 'data/sub' }
    ) {
        $unique = [Guid]::NewGuid().ToString('N')
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, "published-$unique")) -Files ([ordered]@{ $Path = 1000 })
        $programmable.SetRoutes((New-TreeRoutes $tree))
        $layout = [ordered]@{}
        if ($Present) { $layout[$Path] = $Present }
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, "game-$unique")) -Files $layout
        $run = Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between {
            if ($Blocker) {
                $blocking = Get-GameFile $Game $Blocker
                [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($blocking))
                [IO.File]::WriteAllText($blocking, 'in the way')
            }
        }
        $after = $run.Output[0].After

        $after.Status | Should -Match '^ERROR: \S'
        $after.Status | Should -Not -Match 'Downloaded file|Invalid|Unsafe|Refusing'
        $target = Get-GameFile $game $Path
        if ($Present -eq 'DIR') { [IO.Directory]::Exists($target) | Should -BeTrue }
        elseif ($Present) { [IO.File]::ReadAllText($target) | Should -BeExactly $Present }
        else { [IO.File]::Exists($target) | Should -BeFalse }
        if ($Blocker) { [IO.File]::ReadAllText((Get-GameFile $game $Blocker)) | Should -BeExactly 'in the way' }
        Assert-OnlyPartials $game $tree.Entries
        $after.Planned | Should -Be 1
    }

    It 'a folder made for a new file stays when its download fails' {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'maps/north/coast.pak' = 1000 })
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'maps/north/coast.pak' = @{ Status = 404 } }))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-new-folder'))

        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri).Output[0].After

        $after.Status | Should -Match '^ERROR: .*\b404\b'
        [IO.Directory]::Exists((Get-GameFile $game 'maps/north')) | Should -BeTrue
        @(Get-ChildItem -LiteralPath (Get-GameFile $game 'maps/north') -Force) | Should -BeNullOrEmpty
    }
}

Describe 'A target replaced by a symbolic link while it downloads' {
    It 'is refused after the download; the link and what it points to stay as they were' {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'data/a.pak' = 1000; 'data/b.pak' = 1048576 })
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/b.pak' = @{ Trickle = @{ Bytes = 131072; IntervalMs = 20 } } }))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game')) -Files ([ordered]@{ 'data/a.pak' = 'old a'; 'data/b.pak' = 'old b' })
        $outside = [IO.Path]::Combine($TestDrive, 'outside.txt')
        [IO.File]::WriteAllText($outside, 'not a game file')
        $target = Get-GameFile $game 'data/b.pak'
        $swapped = @{}

        $run = Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between {
            # The second file takes less than a status interval: every text.
            $script:StatusMilliseconds = 0
            Register-PumpWhen { $lblStatus.Text -like 'Downloading 2 / 2: data/b.pak (*' -and $progress.Value -gt 0 } {
                $swapped.Temps = @(Get-DownloadLeftover $Game)
                [IO.File]::Delete($target)
                [void][IO.File]::CreateSymbolicLink($target, $outside)
            }
        }
        $after = $run.Output[0].After

        $swapped.Temps.Count | Should -Be 1 -Because 'the link appeared while the download ran'
        $after.Status | Should -BeExactly 'ERROR: Refusing to follow link/junction: data/b.pak'
        (New-Object IO.FileInfo $target).LinkTarget | Should -BeExactly $outside
        [IO.File]::ReadAllText($outside) | Should -BeExactly 'not a game file'
        Assert-OnlyPartials $game $tree.Entries[1]
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/a.pak') | Should -BeExactly $tree.Entries[0].sha256
        $batch = @(Get-Backups $game)
        @(Get-ChildItem -LiteralPath ([IO.Path]::Combine($game, '.hollowmere-backups', $batch[0])) -Recurse -File -Force | ForEach-Object Name) | Should -Be @('a.pak')
    }
}

Describe 'A close request during APPLY UPDATES: <Case>' -ForEach @(
    @{ Case = 'at the first file''s status line'; When = 'status 1'; Message = 'ERROR: Update canceled. You may resume by clicking Check / Repair.'; Installed = @() }
    @{ Case = 'once the first file is in place'; When = 'installed 1'; Message = 'ERROR: Update canceled. You may resume by clicking Check / Repair.'; Installed = @('data/a.pak') }
    @{ Case = 'at the status line of an empty first file'; When = 'status 1'; Empty = $true; Message = 'ERROR: Update canceled. You may resume by clicking Check / Repair.'; Installed = @() }
    @{ Case = 'once the last file is in place (at the completion''s status line)'; When = 'installed 2'; Message = 'Cancel requested; finishing the current safe operation...'; Installed = @('data/a.pak', 'data/b.pak') }
) {
    It 'ends with "<Message>" and the window stays open' {
        $first = if ($Empty) { '' } else { 400000 }
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'data/a.pak' = $first; 'data/b.pak' = 400000 })
        $programmable.SetRoutes((New-TreeRoutes $tree))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game')) -Files ([ordered]@{ 'data/a.pak' = 'old a'; 'data/b.pak' = 'old b' })

        $run = Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between {
            # The status line of each file, and so a pump between two files.
            $script:StatusMilliseconds = 0
            switch ($When) {
                'status 1' { Register-PumpEvent 1 -CloseRequest }
                # The old files are a few bytes, the new ones 400,000.
                'installed 1' { Register-PumpWhen { ([IO.FileInfo](Get-GameFile $Game 'data/a.pak')).Length -eq 400000 } { Send-CloseRequest } }
                'installed 2' { Register-PumpWhen { ([IO.FileInfo](Get-GameFile $Game 'data/b.pak')).Length -eq 400000 } { Send-CloseRequest } }
            }
        }
        $after = $run.Output[0].After

        $after.Status | Should -BeExactly $Message
        foreach ($e in $tree.Entries) {
            $text = if ($e.path -in $Installed) { $null } else { 'old ' + $e.path.Substring(5, 1) }
            if ($text) { [IO.File]::ReadAllText((Get-GameFile $game $e.path)) | Should -BeExactly $text }
            else { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
        }
        Assert-OnlyPartials $game @($tree.Entries | Where-Object { $_.path -notin $Installed })
        $after.Closed | Should -BeFalse
        $after.Cancel | Should -BeTrue
        @($run.Journal | Where-Object { $_.Member -eq 'CloseRefused' }).Count | Should -Be 1
    }
}

Describe 'Backups never overwrite earlier ones' {
    BeforeAll {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'data/a.pak' = 1000 })
    }

    It 'with <Case> taken, the run uses "<Expected>"' -ForEach @(
        @{ Case = 'the batch folder'; Taken = @('STAMP'); Expected = 'STAMP-2' }
        @{ Case = 'the folder and the next free name'; Taken = @('STAMP', 'STAMP-2'); Expected = 'STAMP-3' }
        @{ Case = 'a file of the batch''s name'; Taken = @('file:STAMP'); Expected = 'STAMP-2' }
    ) {
        $programmable.SetRoutes((New-TreeRoutes $tree))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N'))) -Files ([ordered]@{ 'data/a.pak' = 'old a' })
        $backups = [IO.Path]::Combine($game, '.hollowmere-backups')
        # Earlier backups for every second the run may start in.
        $now = [DateTime]::UtcNow
        foreach ($s in -1..30) {
            $stamp = $now.AddSeconds($s).ToString('yyyyMMdd-HHmmss', [Globalization.CultureInfo]::InvariantCulture)
            foreach ($t in $Taken) {
                if ($t.StartsWith('file:')) {
                    [void][IO.Directory]::CreateDirectory($backups)
                    [IO.File]::WriteAllText([IO.Path]::Combine($backups, $t.Substring(5).Replace('STAMP', $stamp)), 'a file')
                } else {
                    $name = $t.Replace('STAMP', $stamp)
                    $earlier = Get-BackupFile $game $name 'data/a.pak'
                    [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($earlier))
                    [IO.File]::WriteAllText($earlier, "earlier $name")
                }
            }
        }
        $before = @(Get-Backups $game)

        # Every earlier batch stays, so that none can be seen overwritten.
        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between { $script:BackupsKept = [int]::MaxValue }).Output[0].After

        $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        $new = @(Get-Backups $game | Where-Object { $_ -notin $before })
        $new.Count | Should -Be 1
        $new[0] | Should -BeExactly $Expected.Replace('STAMP', $new[0].Substring(0, 15))
        [IO.File]::ReadAllText((Get-BackupFile $game $new[0] 'data/a.pak')) | Should -BeExactly 'old a'
        foreach ($name in $before) {
            $path = [IO.Path]::Combine($backups, $name)
            if ([IO.File]::Exists($path)) { [IO.File]::ReadAllText($path) | Should -BeExactly 'a file' }
            else { [IO.File]::ReadAllText((Get-BackupFile $game $name 'data/a.pak')) | Should -BeExactly "earlier $name" }
        }
    }

    It 'a second run over a partly installed plan backs up again under its own batch' {
        $two = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published-two')) -Files ([ordered]@{ 'data/a.pak' = 1000; 'data/b.pak' = 2000 })
        $good = New-TreeRoutes $two
        $programmable.SetRoutes((New-TreeRoutes $two -Override @{ 'data/b.pak' = @{ Status = 404 } }))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-twice')) -Files ([ordered]@{ 'data/a.pak' = 'old a'; 'data/b.pak' = 'old b' })

        $run = Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Times 2 -Between {
            # The first run fails on b; the second finds it published.
            Register-PumpWhen { $lblStatus.Text -like 'ERROR: *' } { $programmable.SetRoutes($good) }
        }
        $runs = $run.Output[0].Runs

        $runs[0].Status | Should -Match '^ERROR: .*\b404\b'
        $runs[1].Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        $batches = @(Get-Backups $game)
        $batches.Count | Should -Be 2
        # In name order: a later second, or the same second with "-2".
        $first, $second = $batches
        [IO.File]::ReadAllText((Get-BackupFile $game $first 'data/a.pak')) | Should -BeExactly 'old a'
        [IO.File]::Exists((Get-BackupFile $game $first 'data/b.pak')) | Should -BeFalse
        Get-Sha256Hex -LiteralPath (Get-BackupFile $game $second 'data/a.pak') | Should -BeExactly $two.Entries[0].sha256
        [IO.File]::ReadAllText((Get-BackupFile $game $second 'data/b.pak')) | Should -BeExactly 'old b'
        foreach ($e in $two.Entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
    }
}

Describe 'Killing the script host in the middle of a download' {
    It 'leaves every game file old or new, never partial; the next APPLY continues the download' {
        $files = [ordered]@{ 'data/a.pak' = 5000; 'data/big.pak' = 8388608; 'data/c.pak' = 7000 }
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files $files
        # About three seconds for the large file.
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ Trickle = @{ Bytes = 131072; IntervalMs = 50 } } }))
        $old = [ordered]@{ 'data/a.pak' = 'old a'; 'data/big.pak' = 3000000; 'data/c.pak' = 'old c' }
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game')) -Files $old
        $oldSha = @{}
        foreach ($k in $old.Keys) { $oldSha[$k] = Get-Sha256Hex -LiteralPath (Get-GameFile $game $k) }
        $events = [IO.Path]::Combine($TestDrive, 'events.txt')

        $command = @(Get-ThisPowerShell)
        $psi = [Diagnostics.ProcessStartInfo]::new($command[0])
        foreach ($a in @($command | Select-Object -Skip 1) + @('-NoProfile', '-NonInteractive', '-File', [IO.Path]::Combine($PSScriptRoot, 'fixtures', 'ApplyHost.ps1'),
            '-Game', $game, '-BaseUri', $programmable.BaseUri, '-Watch', 'data/big.pak', '-Events', $events,
            '-AppData', ([IO.Path]::Combine($TestDrive, 'appdata')))) { $psi.ArgumentList.Add($a) }
        $psi.UseShellExecute = $false
        $psi.RedirectStandardOutput = $true
        $psi.RedirectStandardError = $true
        $hostProcess = [Diagnostics.Process]::Start($psi)
        try {
            $outputTask = $hostProcess.StandardOutput.ReadToEndAsync()
            $errorTask = $hostProcess.StandardError.ReadToEndAsync()
            $struck = Wait-Until { [IO.File]::Exists($events) -and [IO.File]::ReadAllText($events).Contains('downloading') -or $hostProcess.HasExited } 90
            $exitedEarly = $hostProcess.HasExited
            & kill -KILL $hostProcess.Id
            [void]$hostProcess.WaitForExit(10000)
        } finally {
            if (-not $hostProcess.HasExited) { $hostProcess.Kill($true) }
        }
        $log = if ([IO.File]::Exists($events)) { [IO.File]::ReadAllText($events) } else { '' }
        $because = "host output: $($outputTask.Result) $($errorTask.Result) events: $log"

        $struck | Should -BeTrue -Because $because
        $exitedEarly | Should -BeFalse -Because $because
        $log | Should -Match 'checked 3'
        $log | Should -Not -Match 'finished' -Because 'the host died before the run ended'
        foreach ($e in $tree.Entries) {
            $sha = Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path)
            $sha | Should -BeIn @($oldSha[$e.path], $e.sha256) -Because "$($e.path) is either old or new"
        }
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/a.pak') | Should -BeExactly $tree.Entries[0].sha256
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $oldSha['data/big.pak']
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/c.pak') | Should -BeExactly $oldSha['data/c.pak']
        # What the dead host was writing is only ever its temporary files (more
        # than one file downloads at a time).
        $left = @(Get-DownloadLeftover $game)
        $left.Count | Should -BeGreaterOrEqual 1
        foreach ($l in $left) { [IO.Path]::GetFileName($l) | Should -Match $tempName }
        @($left | Where-Object { (New-Object IO.FileInfo $_).Length -ge 8388608 }) | Should -BeNullOrEmpty

        # The next APPLY asks only for the rest of the large file.
        $big = $tree.Entries[1]
        $held = ([IO.FileInfo](Get-DownloadTempPath $game $big)).Length
        $held | Should -BeGreaterThan 0
        $rest = [IO.Path]::Combine($TestDrive, 'rest.bin')
        [IO.File]::WriteAllBytes($rest, [byte[]]$big.Bytes[$held..($big.Bytes.Length - 1)])
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{
            Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = "bytes $held-8388607/8388608" }; BodyFile = $rest } } }))
        $skip = @($programmable.Requests()).Count

        $again = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri).Output[0].After

        $again.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        $asked = @($programmable.Requests() | Select-Object -Skip $skip | Where-Object Path -eq "/launcher/files/$($big.blob)" |
            ForEach-Object { "$($_.Headers['Range'])|$($_.Status)" })
        $asked | Should -Be @("bytes=$held-|206")
        foreach ($e in $tree.Entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
        Get-DownloadLeftover $game | Should -BeNullOrEmpty
    }
}

Describe 'Free space before anything is downloaded' {
    BeforeAll {
        $margin = [long](Invoke-Launcher -Scenario { $script:FreeSpaceMargin }).Output[0]
        # A volume with room for the margin and 4 MiB of downloads.
        $volume = [IO.Path]::Combine($TestDrive, 'volume')
        Mount-TestVolume $volume ($margin + 4MB)

        function Format-MB([long]$Bytes) { ($Bytes / 1MB).ToString('N1', [Globalization.CultureInfo]::InvariantCulture) + ' MB' }
        function Get-SpaceMessage([string]$Game, [long]$Needed, [long]$Free) {
            "Not enough free disk space in ${Game}: this update needs $(Format-MB ($Needed + $margin)) " +
                "($(Format-MB $Needed) of files and $(Format-MB $margin) to spare), only $(Format-MB $Free) is free."
        }
    }

    AfterAll {
        Dismount-TestVolume $volume
    }

    # Room: the volume's free space less the margin. Each entry's size is
    # Rooms times the room plus Add; Held is what a partial already holds.
    It 'a plan of <Case>: <Outcome>' -ForEach @(
        @{ Case = 'exactly the room'; Plan = @(@{ Rooms = 1; Add = 0; Held = 0 }); Outcome = 'passes' }
        @{ Case = 'one byte over the room'; Plan = @(@{ Rooms = 1; Add = 1; Held = 0 }); Outcome = 'refused' }
        @{ Case = 'one byte over, of which a partial holds one'; Plan = @(@{ Rooms = 1; Add = 1; Held = 1 }); Outcome = 'passes' }
        @{ Case = 'two files one byte over together'; Plan = @(@{ Rooms = 1; Add = -999; Held = 0 }, @{ Rooms = 0; Add = 1000; Held = 0 }); Outcome = 'refused' }
        @{ Case = 'one byte over, and a partial longer than its own entry'; Plan = @(@{ Rooms = 1; Add = 1; Held = 0 }, @{ Rooms = 0; Add = 10; Held = 20 }); Outcome = 'refused' }
        @{ Case = 'twice the room, all of it held'; Plan = @(@{ Rooms = 2; Add = 0; Held = -1 }); Outcome = 'passes' }
    ) {
        $game = New-GameFolder -Path ([IO.Path]::Combine($volume, 'game-' + [Guid]::NewGuid().ToString('N')))
        $out = (Invoke-Launcher -Scenario {
            $free = [IO.DriveInfo]::new($game).AvailableFreeSpace
            $room = $free - $script:FreeSpaceMargin
            $entries = @(foreach ($p in $Plan) {
                $size = $p.Rooms * $room + $p.Add
                [pscustomobject]@{ path = 'x'; size = $size; held = $(if ($p.Held -lt 0) { $size } else { $p.Held }) }
            })
            $result = try { Test-FreeSpace $game $entries { param($entry) $entry.held }; 'passes' } catch { $_.Exception.Message }
            @{ Free = $free; Entries = $entries; Result = $result }
        }).Output[0]

        $out.Free | Should -BeGreaterThan $margin -Because 'the volume has room beyond the margin'
        if ($Outcome -eq 'passes') {
            $out.Result | Should -BeExactly 'passes'
        } else {
            $needed = [long]0
            foreach ($e in $out.Entries) { $needed += [Math]::Max(0, $e.size - $e.held) }
            $out.Result | Should -BeExactly (Get-SpaceMessage $game $needed $out.Free)
        }
    }

    It 'APPLY with a plan <Case>' -ForEach @(
        @{ Case = 'larger than the room: refused, nothing fetched or made'; Over = $true }
        @{ Case = 'that fits: installed'; Over = $false }
    ) {
        $unique = [Guid]::NewGuid().ToString('N')
        $game = New-GameFolder -Path ([IO.Path]::Combine($volume, "game-$unique")) -Files ([ordered]@{ 'data/a.pak' = 'old a' })
        $free = [IO.DriveInfo]::new($game).AvailableFreeSpace
        $size = if ($Over) { $free - $margin + 1MB } else { 2MB }
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, "published-$unique")) -Files ([ordered]@{ 'data/a.pak' = $size; 'data/new/b.pak' = 1000 })
        $programmable.SetRoutes((New-TreeRoutes $tree))
        $skip = @($programmable.Requests()).Count

        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri).Output[0].After

        if ($Over) {
            $after.Status | Should -BeExactly ('ERROR: ' + (Get-SpaceMessage $game ($size + 1000) $free))
            @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path) | Should -Be @('/launcher/manifest.json')
            [IO.File]::ReadAllText((Get-GameFile $game 'data/a.pak')) | Should -BeExactly 'old a'
            [IO.Directory]::Exists((Get-GameFile $game 'data/new')) | Should -BeFalse
            Get-Backups $game | Should -BeNullOrEmpty
            Get-DownloadLeftover $game | Should -BeNullOrEmpty
            $after.Planned | Should -Be 2
            $after.Update | Should -BeTrue
        } else {
            $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
            foreach ($e in $tree.Entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
        }
    }
}

Describe 'Backup batches after APPLY UPDATES' {
    BeforeAll {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'data/a.pak' = 1000; 'data/new.pak' = 2000 })

        # Older batches (oldest first by their ids: the suffix counts as a
        # number), and what else may lie in the backup tree.
        $batches = '20240101-120000', '20250101-000000', '20250101-000000-2', '20250101-000000-9', '20250101-000000-10'
        $others = '20230101-000000-1', '2023010-000000', '20230101-000000.old', '20230101-000000-x', 'notes'

        # A game folder whose backup tree holds the batches above (one with a
        # read-only file, links to outside and a nested folder), the other
        # folders, a file named as a batch and a link named as a batch.
        function New-BackupTree([string]$Name) {
            $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, $Name)) -Files ([ordered]@{ 'data/a.pak' = 'old a' })
            $backups = [IO.Path]::Combine($game, '.hollowmere-backups')
            foreach ($name in $batches + $others) {
                $file = Get-BackupFile $game $name 'data/deep/a.pak'
                [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
                [IO.File]::WriteAllText($file, "backup $name")
            }
            $outside = [IO.Path]::Combine($TestDrive, "$Name-outside")
            [void][IO.Directory]::CreateDirectory($outside)
            [IO.File]::WriteAllText([IO.Path]::Combine($outside, 'keep.txt'), 'not a backup')
            $oldest = [IO.Path]::Combine($backups, $batches[0])
            [IO.File]::WriteAllText([IO.Path]::Combine($oldest, 'read-only.pak'), 'read-only')
            [IO.File]::SetAttributes([IO.Path]::Combine($oldest, 'read-only.pak'), [IO.FileAttributes]::ReadOnly)
            [void][IO.Directory]::CreateSymbolicLink([IO.Path]::Combine($oldest, 'folder-link'), $outside)
            [void][IO.File]::CreateSymbolicLink([IO.Path]::Combine($oldest, 'file-link'), [IO.Path]::Combine($outside, 'keep.txt'))
            [IO.File]::WriteAllText([IO.Path]::Combine($backups, '20220101-000000'), 'a file named as a batch')
            [void][IO.Directory]::CreateSymbolicLink([IO.Path]::Combine($backups, '20210101-000000'), $outside)
            @{ Game = $game; Outside = $outside }
        }
    }

    It 'after <Case>, the backup tree holds <Kept>' -ForEach @(
        @{ Case = 'a run that backed up a file'; Files = 'both'; Kept = 'its batch and the two newest older ones'; Expected = @('RUN', '20250101-000000-10', '20250101-000000-9') }
        @{ Case = 'a run that only added a file'; Files = 'new'; Kept = 'the three newest batches'; Expected = @('20250101-000000-10', '20250101-000000-9', '20250101-000000-2') }
        @{ Case = 'a run that failed'; Files = 'failing'; Kept = 'every batch'; Expected = @('RUN', 'ALL') }
    ) {
        $made = New-BackupTree ('game-' + [Guid]::NewGuid().ToString('N'))
        $game = $made.Game
        $override = if ($Files -eq 'failing') { @{ 'data/new.pak' = @{ Status = 404 } } } else { @{} }
        $programmable.SetRoutes((New-TreeRoutes $tree -Override $override))
        $before = @(Get-Backups $game)

        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between {
            # Only the new file: the plan leaves data/a.pak alone.
            if ($Files -eq 'new') { $script:Planned.RemoveAt(0) }
        }).Output[0].After

        if ($Files -eq 'failing') { $after.Status | Should -Match '^ERROR: .*\b404\b' }
        else { $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.' }
        $run = @(Get-Backups $game | Where-Object { $_ -notin $before })
        $run.Count | Should -Be $(if ($Files -eq 'new') { 0 } else { 1 })
        $expectedBatches = @(foreach ($name in $Expected) { if ($name -eq 'RUN') { $run[0] } elseif ($name -eq 'ALL') { $batches } else { $name } })
        $expectedAll = @($expectedBatches + $others + '20220101-000000', '20210101-000000' | Sort-Object)
        @(Get-Backups $game) | Should -Be $expectedAll
        foreach ($name in $expectedBatches | Where-Object { $_ -in $batches }) {
            [IO.File]::ReadAllText((Get-BackupFile $game $name 'data/deep/a.pak')) | Should -BeExactly "backup $name"
        }
        $backups = [IO.Path]::Combine($game, '.hollowmere-backups')
        foreach ($name in $others) { [IO.File]::ReadAllText((Get-BackupFile $game $name 'data/deep/a.pak')) | Should -BeExactly "backup $name" }
        [IO.File]::ReadAllText([IO.Path]::Combine($backups, '20220101-000000')) | Should -BeExactly 'a file named as a batch'
        (New-Object IO.DirectoryInfo ([IO.Path]::Combine($backups, '20210101-000000'))).LinkTarget | Should -BeExactly $made.Outside
        # Nothing was removed through a link.
        @(Get-ChildItem -LiteralPath $made.Outside -Force | ForEach-Object Name) | Should -Be @('keep.txt')
        [IO.File]::ReadAllText([IO.Path]::Combine($made.Outside, 'keep.txt')) | Should -BeExactly 'not a backup'
    }

    It 'a batch that cannot be removed is logged; the others go and the update succeeds' {
        $made = New-BackupTree 'game-stuck'
        $game = $made.Game
        $programmable.SetRoutes((New-TreeRoutes $tree))
        # A mount point cannot be removed, not even by root.
        $stuck = [IO.Path]::Combine($game, '.hollowmere-backups', '20250101-000000', 'data')
        $appData = [IO.Path]::Combine($TestDrive, 'appdata-stuck')
        Mount-TestVolume $stuck 1MB
        try {
            [IO.File]::WriteAllText([IO.Path]::Combine($stuck, 'inside.pak'), 'on the mount')
            $run = Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
                Use-PatchServer $programmable.BaseUri
                Send-Text $txtPath $game
                Send-Click $btnCheck
                Send-Click $btnUpdate
                $lblStatus.Text
            }
            $left = @(Get-Backups $game | Where-Object { $_ -in $batches })
            $inside = @(Get-ChildItem -LiteralPath $stuck -Force)
        } finally {
            Dismount-TestVolume $stuck
        }

        $run.Output[0] | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        $run.MessageBoxes | Should -BeNullOrEmpty
        $left | Should -Be @('20250101-000000', '20250101-000000-10', '20250101-000000-9')
        $inside | Should -BeNullOrEmpty -Because 'what could be removed was'
        $log = [IO.File]::ReadAllText([IO.Path]::Combine($appData, 'Hollowmere', 'launcher.log'))
        $log | Should -Match ('backups: cannot remove ' + [regex]::Escape([IO.Path]::Combine($game, '.hollowmere-backups', '20250101-000000')) + ': \S')
        $log | Should -Match ('backups: removed ' + [regex]::Escape([IO.Path]::Combine($game, '.hollowmere-backups', '20240101-120000')))
        $log | Should -Match 'action Apply-Updates succeeded'
    }

    It 'a backup tree that is a link is not looked into' {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-linked-tree'))
        $outside = [IO.Path]::Combine($TestDrive, 'linked-tree-outside')
        foreach ($name in $batches) {
            [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($outside, $name))
            [IO.File]::WriteAllText([IO.Path]::Combine($outside, $name, 'a.pak'), "backup $name")
        }
        [void][IO.Directory]::CreateSymbolicLink([IO.Path]::Combine($game, '.hollowmere-backups'), $outside)
        $programmable.SetRoutes((New-TreeRoutes $tree))

        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri -Between { $script:Planned.RemoveAt(0) }).Output[0].After

        $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        @(Get-ChildItem -LiteralPath $outside -Force | Sort-Object Name | ForEach-Object Name) | Should -Be @($batches | Sort-Object)
    }
}

Describe 'Temporary downloads left behind by earlier runs' {
    BeforeAll {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files ([ordered]@{ 'data/a.pak' = 1000; 'top.pak' = 2000 })
        $hex = '0123456789abcdef' * 2
    }

    It 'after <Case>: <Removed>' -ForEach @(
        @{ Case = 'a successful run'; Fail = $false; Removed = 'those of the exact form in the folders it installed into are removed' }
        @{ Case = 'a failed run'; Fail = $true; Removed = 'all stay' }
    ) {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N'))) -Files ([ordered]@{ 'data/a.pak' = 'old a'; 'other/x.pak' = 'x' })
        $outside = [IO.Path]::Combine($TestDrive, 'outside-' + [Guid]::NewGuid().ToString('N'))
        [IO.File]::WriteAllText($outside, 'not a download')
        # Each left-behind name, and whether a successful run removes it.
        $left = @(
            @{ Name = "data/.hm-download-$hex.tmp"; Removed = $true }
            @{ Name = ".hm-download-$($hex.Replace('0', 'f')).tmp"; Removed = $true }
            @{ Name = "data/.hm-download-$($hex.ToUpperInvariant()).tmp"; Removed = $false }
            @{ Name = "data/.hm-download-$($hex.Substring(1)).tmp"; Removed = $false }
            @{ Name = "data/.hm-download-$hex.tmp.part"; Removed = $false }
            @{ Name = "data/.hm-download-$hex.TMP"; Removed = $false }
            @{ Name = "data/x.hm-download-$hex.tmp"; Removed = $false }
            @{ Name = "other/.hm-download-$hex.tmp"; Removed = $false }
        )
        foreach ($l in $left) { [IO.File]::WriteAllText((Get-GameFile $game $l.Name), 'partial') }
        $folderNamed = Get-GameFile $game "data/.hm-download-$($hex.Replace('1', '2')).tmp"
        [void][IO.Directory]::CreateDirectory($folderNamed)
        [IO.File]::WriteAllText([IO.Path]::Combine($folderNamed, 'inside'), 'kept')
        $linkNamed = Get-GameFile $game "data/.hm-download-$($hex.Replace('3', '4')).tmp"
        [void][IO.File]::CreateSymbolicLink($linkNamed, $outside)
        $routes = New-TreeRoutes $tree
        if ($Fail) { $routes["/launcher/files/$($tree.Entries[1].blob)"] = @{ Status = 404 } }
        $programmable.SetRoutes($routes)

        $after = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri).Output[0].After

        if ($Fail) { $after.Status | Should -Match '^ERROR: .*\b404\b' }
        else { $after.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.' }
        foreach ($l in $left) {
            [IO.File]::Exists((Get-GameFile $game $l.Name)) | Should -Be ($Fail -or -not $l.Removed) -Because $l.Name
        }
        [IO.File]::ReadAllText([IO.Path]::Combine($folderNamed, 'inside')) | Should -BeExactly 'kept'
        (New-Object IO.FileInfo $linkNamed).LinkTarget | Should -BeExactly $outside
        [IO.File]::ReadAllText($outside) | Should -BeExactly 'not a download'
    }

    It 'are never removed through a folder that has become a link, for any of its files' {
        # The clean-up walks a folder once for all of its files: a walk that
        # failed must not count for the next file.
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N')))
        $outside = [IO.Path]::Combine($TestDrive, 'outside-' + [Guid]::NewGuid().ToString('N'))
        [void][IO.Directory]::CreateDirectory($outside)
        $stranger = [IO.Path]::Combine($outside, ".hm-download-$hex.tmp")
        [IO.File]::WriteAllText($stranger, 'not a download')
        [void][IO.Directory]::CreateSymbolicLink((Get-GameFile $game 'data'), $outside)

        $run = Invoke-Launcher -Scenario {
            Remove-StaleDownloads $game @(@{ path = 'data/a.pak' }, @{ path = 'data/b.pak' })
            [IO.File]::ReadAllText($script:LogFile)
        }

        [IO.File]::ReadAllText($stranger) | Should -BeExactly 'not a download'
        $run.Output[-1] | Should -Match 'left-behind downloads: data/b\.pak not looked at: .*Refusing to follow link/junction: data/b\.pak'
    }
}

Describe 'APPLY of a plan from a check that did not read the whole manifest' {
    # Without pinned keys the plan made before a refused element is kept, so a
    # player can still repair what was checked; what came after it was never
    # looked at, so the client cannot be said to match the patch.
    It 'installs what was checked before <Case> and says that only part of the patch was checked' -ForEach @(
        @{ Case = 'a duplicate path'; Bad = { param($e) [ordered]@{ path = $e.path.ToUpperInvariant(); sha256 = $e.sha256; size = $e.size; blob = $e.blob } }
            Error = 'Duplicate patch path: DATA/A.PAK' }
        @{ Case = 'invalid metadata'; Bad = { param($e) [ordered]@{ path = 'c.pak'; sha256 = 'x'; size = 1; blob = 'x.bin' } }
            Error = 'Invalid patch metadata: c.pak' }
    ) {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'part-' + [Guid]::NewGuid().ToString('N'))) -Files ([ordered]@{ 'data/a.pak' = 3000; 'b.pak' = 'b' })
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N')))
        $files = @(foreach ($e in $tree.Entries) { [ordered]@{ path = $e.path; sha256 = $e.sha256; size = $e.size; blob = $e.blob } })
        $files = @($files[0], (& $Bad $tree.Entries[0]), $files[1])
        $routes = New-TreeRoutes $tree
        $routes['/launcher/manifest.json'].Body = ConvertTo-Json -InputObject ([ordered]@{ schema = 1; version = '4.8.1'; files = $files }) -Depth 5 -Compress
        $programmable.SetRoutes($routes)

        $out = (Invoke-Apply -Game $game -BaseUri $programmable.BaseUri).Output[0]

        $out.Checked.Status | Should -BeExactly "ERROR: $Error"
        $out.Checked.Planned | Should -Be 1
        $out.After.Status | Should -BeExactly 'Only part of patch 4.8.1 was checked and installed: the check did not reach the end of the patch manifest. Click CHECK / REPAIR to check the rest.'
        $out.After.Update | Should -BeFalse
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/a.pak') | Should -BeExactly $tree.Entries[0].sha256
        [IO.File]::Exists((Get-GameFile $game 'b.pak')) | Should -BeFalse -Because 'b.pak comes after the refused element'
    }
}
