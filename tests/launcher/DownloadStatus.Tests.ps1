# The status line while APPLY UPDATES downloads: the file, the bytes of the
# whole plan, the speed over the last seconds and the time left, set no more
# often than the script's refresh interval. The figures are computed for a
# clock the test drives; the runs use nginx and the programmable server.
# Run with SSL_CERT_FILE pointing at the test CA.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $MB = 1048576

    # The texts a run shows for -Steps, one each: At (milliseconds on the run's
    # clock), Received (bytes that arrived in the run) and Done (bytes of the
    # plan on disk, Received if missing).
    function Get-StatusTexts([long]$Total, [object[]]$Steps) {
        (Invoke-Launcher -Scenario {
            $run = New-DownloadRun $Total
            $run.Line = 'Downloading 2 / 7: data/maps/harbor.map'
            foreach ($step in $Steps) {
                $run.Received = [long]$step.Received
                $run.Done = if ($step.ContainsKey('Done')) { [long]$step.Done } else { [long]$step.Received }
                Get-DownloadStatus $run $step.At
            }
        }).Output
    }

    # CHECK / REPAIR, then APPLY UPDATES after -Before (which may set the
    # script's values); the status texts APPLY set, and how long it took.
    function Invoke-StatusApply([string]$Game, [string]$BaseUri, [scriptblock]$Before = {}) {
        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $BaseUri
            Send-Text $txtPath $Game
            Send-Click $btnCheck
            . $Before
            $mark = Get-BenchSequence
            $clock = [Diagnostics.Stopwatch]::StartNew()
            Send-Click $btnUpdate
            @{ Mark = $mark; Elapsed = $clock.ElapsedMilliseconds; Interval = $script:StatusMilliseconds }
        }
        $out = $run.Output[0]
        @{
            Texts = @($run.Journal | Where-Object { $_.Seq -gt $out.Mark -and $_.Name -eq 'lblStatus' -and $_.Member -eq 'Text' } | ForEach-Object Value)
            Elapsed = $out.Elapsed; Interval = $out.Interval
        }
    }

    $figures = '\((?<done>[\d,]+\.\d) of (?<total>[\d,]+\.\d) MB(?<speed>, [\d,]+\.\d MB/s)?(?<left>, \d+(:\d\d)+ left)?\)'
}

AfterAll {
    Stop-AllTestServers
}

Describe 'The bytes of the plan in the status line: <Name>' -ForEach @(
    @{ Name = 'nothing to fetch'; Done = 0; Total = 0; Shown = '(0.0 of 0.0 MB)' }
    @{ Name = 'the start of a run'; Done = 0; Total = 12897485; Shown = '(0.0 of 12.3 MB)' }
    @{ Name = 'just under a twentieth of a MB'; Done = 52428; Total = 300000; Shown = '(0.0 of 0.3 MB)' }
    @{ Name = 'just over a twentieth of a MB'; Done = 52429; Total = 300000; Shown = '(0.1 of 0.3 MB)' }
    @{ Name = 'a thousands separator'; Done = 432013312; Total = 1073741824; Shown = '(412.0 of 1,024.0 MB)' }
    @{ Name = 'a plan of terabytes'; Done = 2199023255552; Total = 5497558138880; Shown = '(2,097,152.0 of 5,242,880.0 MB)' }
    @{ Name = 'all of it'; Done = 1073741824; Total = 1073741824; Shown = '(1,024.0 of 1,024.0 MB)' }
) {
    It 'follows the file with <Shown>' {
        $texts = Get-StatusTexts $Total @(@{ At = 0; Received = 0; Done = $Done })
        $texts | Should -Be @("Downloading 2 / 7: data/maps/harbor.map $Shown")
    }
}

Describe 'The speed and the time left over a driven clock: <Name>' -ForEach @(
    @{
        Name = 'no speed before the first byte'
        Total = 100
        Steps = @(
            @{ At = 0; Received = 0; Shown = '(0.0 of 100.0 MB)' }
            @{ At = 250; Received = 0; Shown = '(0.0 of 100.0 MB)' }
            @{ At = 1000; Received = 0; Shown = '(0.0 of 100.0 MB)' }
            # Over the whole run so far: 1 MB in 1.25 s.
            @{ At = 1250; Received = 1; Shown = '(1.0 of 100.0 MB, 0.8 MB/s)' }
        )
    }
    @{
        Name = 'the speed of the last seconds, not of the whole run'
        Total = 100
        Steps = @(
            @{ At = 0; Received = 0; Shown = '(0.0 of 100.0 MB)' }
            @{ At = 1000; Received = 10; Shown = '(10.0 of 100.0 MB, 10.0 MB/s)' }
            @{ At = 3000; Received = 30; Shown = '(30.0 of 100.0 MB, 10.0 MB/s)' }
            # Since the look at 1 s: 20 MB in 3 s.
            @{ At = 4000; Received = 30; Shown = '(30.0 of 100.0 MB, 6.7 MB/s)' }
            # Nothing for the last 3 s; the time left still from 30 MB in 7 s.
            @{ At = 7000; Received = 30; Shown = '(30.0 of 100.0 MB, 0.0 MB/s, 0:16 left)' }
        )
    }
    @{
        Name = 'the time left once the run has received for the steady time'
        Total = 10240
        Steps = @(
            @{ At = 0; Received = 0; Shown = '(0.0 of 10,240.0 MB)' }
            @{ At = 1000; Received = 1; Shown = '(1.0 of 10,240.0 MB, 1.0 MB/s)' }
            @{ At = 4000; Received = 4; Shown = '(4.0 of 10,240.0 MB, 1.0 MB/s)' }
            @{ At = 5000; Received = 5; Shown = '(5.0 of 10,240.0 MB, 1.0 MB/s, 2:50:35 left)' }
        )
    }
    @{
        Name = 'a resumed partial file counts in the bytes done, not in the speed'
        Total = 100
        Steps = @(
            @{ At = 0; Received = 0; Done = 50; Shown = '(50.0 of 100.0 MB)' }
            @{ At = 1000; Received = 5; Done = 55; Shown = '(55.0 of 100.0 MB, 5.0 MB/s)' }
            @{ At = 5000; Received = 25; Done = 75; Shown = '(75.0 of 100.0 MB, 5.0 MB/s, 0:05 left)' }
            # Everything is in: no time left to show.
            @{ At = 6000; Received = 50; Done = 100; Shown = '(100.0 of 100.0 MB, 9.0 MB/s)' }
        )
    }
) {
    It 'shows the figures of each look in turn' {
        $looks = @(foreach ($s in $Steps) {
            $look = @{ At = $s.At; Received = $s.Received * $MB }
            if ($s.ContainsKey('Done')) { $look.Done = $s.Done * $MB }
            $look
        })
        $texts = Get-StatusTexts ($Total * $MB) $looks
        $texts | Should -Be @(foreach ($s in $Steps) { "Downloading 2 / 7: data/maps/harbor.map $($s.Shown)" })
    }
}

Describe 'The time left of <Seconds> s reads <Shown>' -ForEach @(
    @{ Seconds = 59; Shown = '0:59' }
    @{ Seconds = 95; Shown = '1:35' }
    @{ Seconds = 3599; Shown = '59:59' }
    @{ Seconds = 3600; Shown = '1:00:00' }
    @{ Seconds = 36061; Shown = '10:01:01' }
    @{ Seconds = 360000; Shown = '100:00:00' }
) {
    It 'in minutes and seconds, with hours first past an hour' {
        # 1 MB/s from the start: each MB still to come is a second.
        $texts = Get-StatusTexts ((5 + $Seconds) * $MB) @(@{ At = 0; Received = 0 }; @{ At = 5000; Received = 5 * $MB })
        $texts[-1] | Should -Match ([regex]::Escape(", 1.0 MB/s, $Shown left)") + '$')
    }
}

Describe 'The status line while many small files download from nginx' {
    It 'is set no more often than its interval allows, however many files go by' {
        $files = [ordered]@{}
        foreach ($i in 1..150) { $files['data/s/f{0:d3}.pak' -f $i] = 700 + 13 * $i }
        $served = Invoke-OnNginxTree -Files $files -Name 'small' -Action { param($server, $game) Invoke-StatusApply -Game $game -BaseUri $server.BaseUri }
        $tree, $game, $seen = $served.Tree, $served.Game, $served.Result
        $total = ($tree.Entries | Measure-Object -Property size -Sum).Sum
        $totalShown = ($total / $MB).ToString('N1', [Globalization.CultureInfo]::InvariantCulture)

        $seen.Interval | Should -Be 250
        $seen.Texts[-1] | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        # One at the start, then one per interval at most, then the final one.
        $seen.Texts.Count | Should -BeLessOrEqual (2 + [Math]::Floor($seen.Elapsed / $seen.Interval)) -Because "APPLY took $($seen.Elapsed) ms"
        $seen.Texts[0] | Should -BeExactly "Downloading 1 / 150: data/s/f001.pak (0.0 of $totalShown MB)" -Because 'the first text is set at once'
        $last = 0
        foreach ($text in $seen.Texts[0..($seen.Texts.Count - 2)]) {
            $text -match "^Downloading (?<i>\d+) / 150: data/s/f\d{3}\.pak $figures$" | Should -BeTrue -Because $text
            [int]$Matches.i | Should -BeGreaterOrEqual $last
            $Matches.total | Should -BeExactly $totalShown
            $last = [int]$Matches.i
        }
        foreach ($e in $tree.Entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
    }
}

Describe 'The status line of a slow download from the programmable server' {
    It 'adds the speed after a first measurement, then the time left once steady' {
        $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'slow-published')) -Files ([ordered]@{ 'data/slow.pak' = 2 * $MB })
        $server = Start-ProgrammableServer -Routes (New-TreeRoutes $tree -Override @{ 'data/slow.pak' = @{ Trickle = @{ Bytes = 65536; IntervalMs = 50 } } })
        try {
            $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'slow'))
            $seen = Invoke-StatusApply -Game $game -BaseUri $server.BaseUri -Before {
                # Every text, and a steady time shorter than the download (about 1.6 s).
                $script:StatusMilliseconds = 0
                $script:SteadySeconds = 0.5
            }
        } finally {
            $server.Stop()
        }

        $seen.Texts[-1] | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
        $shown = @($seen.Texts | Select-Object -SkipLast 1)
        $shown[0] | Should -BeExactly 'Downloading 1 / 1: data/slow.pak (0.0 of 2.0 MB)'
        # 0: bytes only, 1: with the speed, 2: with the time left too.
        $kinds = @(foreach ($text in $shown) {
            $text -match "^Downloading 1 / 1: data/slow\.pak $figures$" | Should -BeTrue -Because $text
            $Matches.total | Should -BeExactly '2.0'
            if ($Matches.left) { 2 } elseif ($Matches.speed) { 1 } else { 0 }
        })
        $kinds | Should -Contain 1
        $kinds | Should -Contain 2
        for ($i = 1; $i -lt $kinds.Count; $i++) {
            # Once shown, the time left goes only when nothing remains.
            if ($kinds[$i] -lt $kinds[$i - 1]) { $shown[$i] | Should -Match '\(2\.0 of 2\.0 MB, [\d.]+ MB/s\)$' }
            else { $kinds[$i] | Should -BeGreaterOrEqual $kinds[$i - 1] }
        }
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/slow.pak') | Should -BeExactly $tree.Entries[0].sha256
    }
}
