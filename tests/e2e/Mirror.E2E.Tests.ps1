# Mirrors made by deploy/hollowmere-mirror, as the README's runbook makes
# them: the origin is a store hollowmere-publish writes, the mirror a folder
# that nginx (deploy/nginx.conf) serves, and the launcher (stamped for that
# nginx) updates a player's folder from the mirror alone. The origin then
# publishes, prunes and rolls back; each time the mirror step runs again and
# the launcher gets what the origin serves.
# Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts, a built tool
# (scripts/build), and rsync (scripts/setup-test).

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'launcher', 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'publish', 'PublishTool.psm1')) -Force
    $script:MirrorTool = [IO.Path]::Combine($repo, 'deploy', 'hollowmere-mirror')

    function New-Bytes([int]$count, [int]$seed) {
        $bytes = [byte[]]::new($count)
        [Random]::new($seed).NextBytes($bytes)
        , $bytes
    }
    function Format-Tree($digests) { ($digests.GetEnumerator() | ForEach-Object { "$($_.Key) $($_.Value)" }) -join "`n" }

    function Invoke-Mirror([Parameter(ValueFromRemainingArguments)][string[]]$Arguments) {
        # HOST:FOLDER destinations go through RSYNC_RSH instead of ssh.
        Invoke-Program -File $script:MirrorTool -Arguments $Arguments -TimeoutSeconds 120 -What 'hollowmere-mirror' -Environment @{
            HOLLOWMERE_PUBLISH = Get-PublisherPath
            RSYNC_RSH          = $script:RemoteShell
        }
    }

    function Get-Names([string]$Dir) {
        if (-not [IO.Directory]::Exists($Dir)) { return @() }
        @([IO.Directory]::GetFileSystemEntries($Dir) | ForEach-Object { [IO.Path]::GetFileName($_) } | Sort-Object -CaseSensitive)
    }
    function Get-StoreState([string]$Store) {
        $launcher = [IO.Path]::Combine($Store, 'launcher')
        [pscustomobject]@{
            Blobs    = (Get-Names ([IO.Path]::Combine($launcher, 'files'))) -join "`n"
            Kept     = (Get-Names ([IO.Path]::Combine($launcher, 'manifests'))) -join "`n"
            Manifest = Get-Sha256Hex -LiteralPath ([IO.Path]::Combine($launcher, 'manifest.json'))
        }
    }
    # What a mirror serves from, apart from lock files a run there may leave.
    function Get-LauncherTree([string]$Store) { Format-Tree (Get-TreeDigests ([IO.Path]::Combine($Store, 'launcher'))) }
    function Read-Manifest([string]$File) { Get-Content -Raw -LiteralPath $File | ConvertFrom-Json }

    # Every blob that the current manifest or a kept one names (its file name).
    function Get-NamedBlobs([string]$Store) {
        $launcher = [IO.Path]::Combine($Store, 'launcher')
        $manifests = @([IO.Path]::Combine($launcher, 'manifest.json')) +
            @([IO.Directory]::GetFiles([IO.Path]::Combine($launcher, 'manifests')))
        @($manifests | ForEach-Object { (Read-Manifest $_).files.blob } | Sort-Object -CaseSensitive -Unique)
    }

    function Invoke-PlayerUpdate([string]$GameRoot) {
        $run = Invoke-Launcher -Path $script:Launcher -Scenario {
            Send-Text $txtPath $GameRoot
            Send-Click $btnCheck
            Send-Click $btnUpdate
            @{ Status = $lblStatus.Text }
        }
        [pscustomobject]@{ Status = $run.Output[-1].Status; Boxes = @($run.MessageBoxes) }
    }

    $work = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-mirror-e2e-' + [Guid]::NewGuid().ToString('N'))
    $script:Origin = [IO.Path]::Combine($work, 'origin')
    $script:Mirror = [IO.Path]::Combine($work, 'mirror')
    # A second mirror reached as HOST:FOLDER, the way a remote one is: rsync
    # starts its receiver through the remote shell, which here runs the
    # command line on this machine as ssh would on the mirror (one text for sh).
    $script:RemoteMirror = [IO.Path]::Combine($work, 'remote mirror')
    [void][IO.Directory]::CreateDirectory($script:RemoteMirror)
    $script:RemoteShell = [IO.Path]::Combine($work, 'fake-ssh')
    [IO.File]::WriteAllText($script:RemoteShell, "#!/bin/sh`n# HOST COMMAND...`nshift`nexec sh -c `"`$*`"`n")
    & chmod 755 $script:RemoteShell
    $script:Release = [IO.Path]::Combine($work, 'release')
    $script:Player = [IO.Path]::Combine($work, 'player', 'Vesk 4.8')
    [void][IO.Directory]::CreateDirectory($script:Mirror)

    # Three versions: each changes the client and one map, the rest stays.
    $script:Versions = [ordered]@{}
    foreach ($v in 1..3) {
        $script:Versions["4.9.$v"] = [ordered]@{
            'bin64/vesk.bin'   = New-Bytes (30000 + $v) (10 * $v)
            'data/common.pak'  = New-Bytes 120000 7
            'data/maps/a.map'  = New-Bytes 40000 (10 * $v + 1)
        }
    }
    function Publish-Version([string]$Version, [string[]]$Options = @()) {
        Remove-Item -LiteralPath $script:Release -Recurse -Force -ErrorAction SilentlyContinue
        Write-GameFiles -Root $script:Release -Files $script:Versions[$Version]
        $r = Invoke-Publisher build --version $Version @Options $script:Release $script:Origin
        if ($r.ExitCode -ne 0) { throw "publish $Version failed: $($r.StdErr)" }
    }
    function Get-ExpectedTree([string]$Version) {
        $map = [Collections.Generic.SortedDictionary[string, string]]::new([StringComparer]::Ordinal)
        foreach ($k in $script:Versions[$Version].Keys) { $map[$k] = Get-Sha256Hex -Bytes $script:Versions[$Version][$k] }
        Format-Tree $map
    }

    Publish-Version '4.9.1'
    Publish-Version '4.9.2'
    # An interrupted run's leftovers beside the blobs and the manifest: the
    # runbook's old rsync copied such a half-written file to mirrors.
    $files = [IO.Path]::Combine($script:Origin, 'launcher', 'files')
    [IO.File]::WriteAllBytes([IO.Path]::Combine($files, '.hm-publish-0123456789abcdef.tmp'), (New-Bytes 5000 99))
    [IO.File]::WriteAllText([IO.Path]::Combine($script:Origin, 'launcher', '.hm-publish-fedcba9876543210.tmp'), '{"half')

    $script:Nginx = Start-NginxPatchServer -Root $script:Mirror
    $script:Launcher = [IO.Path]::Combine($work, 'launcher', 'HollowmereLauncher.ps1')
    [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($script:Launcher))
    $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$script:Launcher" "-DPUBLIC_HOST=localhost:$($script:Nginx.Port)" `
        '-DLAN_SERVER=10.48.0.7' -P ([IO.Path]::Combine($repo, 'cmake', 'stamp.cmake')) 2>&1
    if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }
    Write-GameFiles -Root $script:Player -Files @{ 'bin64/vesk.bin' = (New-Bytes 1000 1) }
}

AfterAll {
    if ($script:Nginx) { $script:Nginx.Stop() }
    if ($work) { Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue }
}

Describe 'A mirror made by hollowmere-mirror' {

    Context 'first copy of an origin that holds two versions and an interrupted run''s leftovers' {

        BeforeAll {
            $copy = Invoke-Mirror $script:Origin $script:Mirror "mirror.example.net:$script:RemoteMirror"
            $update = Invoke-PlayerUpdate $script:Player
        }

        It 'copies the blobs, the kept manifests and the manifest, and no temporary file' {
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            $copy.StdOut | Should -Match "^(mirrored .* to .*: \d+ blobs copied, 0 removed; manifest [0-9a-f]{64}`n){2}$"
            $o = Get-StoreState $script:Origin
            $m = Get-StoreState $script:Mirror
            $m.Blobs | Should -BeExactly (@((Get-Names ([IO.Path]::Combine($script:Origin, 'launcher', 'files'))) | Where-Object { $_ -notlike '.*' }) -join "`n")
            $m.Kept | Should -BeExactly $o.Kept
            $m.Manifest | Should -BeExactly $o.Manifest
            @(Get-ChildItem -LiteralPath $script:Mirror -Recurse -Force | Where-Object { $_.Name -like '.*' }).Count | Should -Be 0
        }

        It 'copies the same to a mirror reached as HOST:FOLDER' {
            Get-LauncherTree $script:RemoteMirror | Should -BeExactly (Get-LauncherTree $script:Mirror)
        }

        It 'serves a full APPLY of the current version through nginx' {
            $update.Boxes.Count | Should -Be 0 -Because "$($update.Boxes.Text)"
            $update.Status | Should -BeExactly 'Update completed. Client matches patch 4.9.2. Ready to play.'
            Format-Tree (Get-TreeDigests $script:Player -Skip '.hollowmere-backups') | Should -BeExactly (Get-ExpectedTree '4.9.2')
        }

        It 'gives the mirror files the web server can read' {
            $blob = Get-ChildItem -LiteralPath ([IO.Path]::Combine($script:Mirror, 'launcher', 'files')) | Select-Object -First 1
            $blob.UnixFileMode.HasFlag([IO.UnixFileMode]::OtherRead) | Should -BeTrue
        }
    }

    Context 'after a publication and a prune on the origin' {

        BeforeAll {
            Publish-Version '4.9.3'
            $prune = Invoke-Publisher verify --prune --keep 2 $script:Origin
            $copy = Invoke-Mirror $script:Origin $script:Mirror "mirror.example.net:$script:RemoteMirror"
            $update = Invoke-PlayerUpdate $script:Player
        }

        It 'holds exactly the blobs the origin keeps, every one its kept manifests name among them' {
            $prune.ExitCode | Should -Be 0 -Because $prune.StdErr
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            $copy.StdOut | Should -Match ': \d+ blobs copied, [1-9]\d* removed;'
            $o = Get-StoreState $script:Origin
            $m = Get-StoreState $script:Mirror
            $m.Kept | Should -BeExactly $o.Kept
            $m.Blobs | Should -BeExactly $o.Blobs
            foreach ($blob in Get-NamedBlobs $script:Mirror) { $m.Blobs -split "`n" | Should -Contain $blob }
            (Invoke-Publisher verify $script:Mirror).ExitCode | Should -Be 0
            Get-LauncherTree $script:RemoteMirror | Should -BeExactly (Get-LauncherTree $script:Mirror)
        }

        It 'keeps, when pruned itself with the origin''s --keep, every blob the origin keeps' {
            # Without the kept manifests, a prune on a mirror removed the
            # blobs of every earlier version at once.
            $before = Get-StoreState $script:Mirror
            $prune = Invoke-Publisher verify --prune --keep 2 $script:Mirror
            $prune.ExitCode | Should -Be 0 -Because $prune.StdErr
            (Get-StoreState $script:Mirror).Blobs | Should -BeExactly $before.Blobs
            (Get-StoreState $script:Mirror).Kept | Should -BeExactly $before.Kept
        }

        It 'serves the new version' {
            $update.Status | Should -BeExactly 'Update completed. Client matches patch 4.9.3. Ready to play.'
            Format-Tree (Get-TreeDigests $script:Player -Skip '.hollowmere-backups') | Should -BeExactly (Get-ExpectedTree '4.9.3')
        }
    }

    Context 'after a rollback on the origin' {

        BeforeAll {
            $rollback = Invoke-Publisher rollback $script:Origin
            $copy = Invoke-Mirror $script:Origin $script:Mirror "mirror.example.net:$script:RemoteMirror"
            $update = Invoke-PlayerUpdate $script:Player
        }

        It 'serves the version rolled back to, with the blobs it names' {
            $rollback.ExitCode | Should -Be 0 -Because $rollback.StdErr
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            (Get-StoreState $script:Mirror).Manifest | Should -BeExactly (Get-StoreState $script:Origin).Manifest
            Get-LauncherTree $script:RemoteMirror | Should -BeExactly (Get-LauncherTree $script:Mirror)
            $update.Status | Should -BeExactly 'Update completed. Client matches patch 4.9.2. Ready to play.'
            Format-Tree (Get-TreeDigests $script:Player -Skip '.hollowmere-backups') | Should -BeExactly (Get-ExpectedTree '4.9.2')
        }
    }

    Context 'a blob damaged on the mirror in place (same size and time)' {

        It 'is found by verify and mended by a run with --checksum' {
            $blob = Get-ChildItem -LiteralPath ([IO.Path]::Combine($script:Mirror, 'launcher', 'files')) |
                Sort-Object Length -Descending | Select-Object -First 1
            $time = $blob.LastWriteTimeUtc
            $bytes = [IO.File]::ReadAllBytes($blob.FullName)
            $bytes[100] = $bytes[100] -bxor 0xFF
            [IO.File]::WriteAllBytes($blob.FullName, $bytes)
            $blob.LastWriteTimeUtc = $time
            (Invoke-Publisher verify $script:Mirror).ExitCode | Should -Be 4
            $copy = Invoke-Mirror --checksum $script:Origin $script:Mirror
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            (Invoke-Publisher verify $script:Mirror).ExitCode | Should -Be 0
        }
    }

    Context 'a signed publication, then an unsigned one' {

        BeforeAll {
            $vectors = [IO.Path]::Combine($repo, 'tests', 'signing')
            $trust = Initialize-TestCa
            $signature = [IO.Path]::Combine('launcher', 'manifest.json.sig')
            Publish-Version '4.9.3' @('--sign-key', [IO.Path]::Combine($vectors, 'primary.key.pem'))
            $signedCopy = Invoke-Mirror $script:Origin $script:Mirror "mirror.example.net:$script:RemoteMirror"
            $signedCheck = Invoke-Publisher verify --url $script:Nginx.BaseUri --cacert $trust --key ([IO.Path]::Combine($vectors, 'primary.pub.pem')) $script:Origin
            $signedTrees = @((Get-LauncherTree $script:Mirror), (Get-LauncherTree $script:RemoteMirror))
            $signatures = @($script:Origin, $script:Mirror | ForEach-Object {
                    $file = [IO.Path]::Combine($_, $signature)
                    if ([IO.File]::Exists($file)) { Get-Sha256Hex -LiteralPath $file } else { 'none' } })
            # Back to unsigned releases, as only --unsigned allows once the store signs.
            Publish-Version '4.9.3' @('--unsigned')
            $unsignedCopy = Invoke-Mirror $script:Origin $script:Mirror "mirror.example.net:$script:RemoteMirror"
        }

        It 'copies the signature with its manifest, so launchers that pin the key accept the mirror' {
            $signedCopy.ExitCode | Should -Be 0 -Because $signedCopy.StdErr
            $signatures[0] | Should -Not -Be 'none'
            $signatures[1] | Should -BeExactly $signatures[0]
            $signedTrees[1] | Should -BeExactly $signedTrees[0]
            $signedCheck.ExitCode | Should -Be 0 -Because $signedCheck.StdErr
        }

        It 'removes the signature once the origin publishes unsigned, as the origin does' {
            $unsignedCopy.ExitCode | Should -Be 0 -Because $unsignedCopy.StdErr
            [IO.File]::Exists([IO.Path]::Combine($script:Origin, $signature)) | Should -BeFalse
            [IO.File]::Exists([IO.Path]::Combine($script:Mirror, $signature)) | Should -BeFalse
            Get-LauncherTree $script:RemoteMirror | Should -BeExactly (Get-LauncherTree $script:Mirror)
        }
    }

    Context 'refusals that leave every mirror as it was' {

        BeforeAll {
            function Get-MirrorDigests { Format-Tree (Get-TreeDigests $script:Mirror) }
        }

        It 'a mirror whose blobs cannot be written: exit 3, and no mirror gets the new manifest' {
            # The second mirror cannot take blobs (its folder is not there);
            # the first, listed before it, gets blobs but keeps its manifest.
            $broken = [IO.Path]::Combine($work, 'not-mounted', 'mirror')
            Publish-Version '4.9.1'
            $before = (Get-StoreState $script:Mirror).Manifest
            $copy = Invoke-Mirror $script:Origin $script:Mirror $broken
            $copy.ExitCode | Should -Be 3
            $copy.StdErr | Should -Match "blobs to .*not-mounted/mirror failed: "
            (Get-StoreState $script:Mirror).Manifest | Should -BeExactly $before
            [IO.Directory]::Exists($broken) | Should -BeFalse
            # Whatever the first mirror got, it still serves a whole version.
            (Invoke-Publisher verify $script:Mirror).ExitCode | Should -Be 0
        }

        It 'an origin that fails its check: exit 4, nothing copied' {
            $mirrorBefore = Get-MirrorDigests
            $manifest = Read-Manifest ([IO.Path]::Combine($script:Origin, 'launcher', 'manifest.json'))
            $victim = [IO.Path]::Combine($script:Origin, 'launcher', 'files', $manifest.files[0].blob)
            $good = [IO.File]::ReadAllBytes($victim)
            try {
                $bad = [byte[]]$good.Clone()
                $bad[0] = $bad[0] -bxor 1
                [IO.File]::WriteAllBytes($victim, $bad)
                $copy = Invoke-Mirror $script:Origin $script:Mirror
                $copy.ExitCode | Should -Be 4
                $copy.StdErr | Should -Match 'failed its check; nothing copied'
                Get-MirrorDigests | Should -BeExactly $mirrorBefore
            } finally {
                [IO.File]::WriteAllBytes($victim, $good)
            }
        }

        It 'an origin another run holds locked: exit 3, nothing copied' {
            $mirrorBefore = Get-MirrorDigests
            $lock = [IO.Path]::Combine($script:Origin, '.hm-publish.lock')
            $holder = [Diagnostics.Process]::Start('flock', @($lock, 'sleep', '60'))
            try {
                # Until the holder has it, a try-lock succeeds.
                $deadline = [DateTime]::UtcNow.AddSeconds(10)
                do { & flock -n $lock true; $free = $LASTEXITCODE -eq 0 } while ($free -and [DateTime]::UtcNow -lt $deadline)
                $free | Should -BeFalse
                $copy = Invoke-Mirror $script:Origin $script:Mirror
                $copy.ExitCode | Should -Be 3
                $copy.StdErr | Should -Match 'lock held on'
                Get-MirrorDigests | Should -BeExactly $mirrorBefore
            } finally {
                $holder.Kill($true)
                $holder.Dispose()
            }
        }

        It 'with --wait, copies once the other run lets go of the lock' {
            $lock = [IO.Path]::Combine($script:Origin, '.hm-publish.lock')
            $holder = [Diagnostics.Process]::Start('flock', @($lock, 'sleep', '2'))
            try {
                $deadline = [DateTime]::UtcNow.AddSeconds(10)
                do { & flock -n $lock true; $free = $LASTEXITCODE -eq 0 } while ($free -and [DateTime]::UtcNow -lt $deadline)
                $free | Should -BeFalse
                $copy = Invoke-Mirror --wait 30 $script:Origin $script:Mirror
                $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            } finally {
                if (-not $holder.HasExited) { $holder.Kill($true) }
                $holder.Dispose()
            }
        }

        # The DEST is handed to rsync as a path only: "-e sh" once became
        # rsync's remote-shell option, nothing was copied and the run said
        # "mirrored". A DEST that is the origin would copy the store onto itself.
        It 'refuses <Why> with exit 2, saying so' -ForEach @(
            @{ Why = 'no mirror'; Arguments = @('ORIGIN'); Says = 'needs OUT_DIR and at least one DEST' }
            @{ Why = 'an unknown option'; Arguments = @('--delete', 'ORIGIN', 'MIRROR'); Says = "unknown option '--delete'" }
            @{ Why = 'a folder without a store'; Arguments = @('MIRROR/launcher/manifests', 'MIRROR'); Says = 'no store at' }
            @{ Why = 'a --wait that is not a number'; Arguments = @('--wait', 'soon', 'ORIGIN', 'MIRROR'); Says = '--wait takes a whole number' }
            @{ Why = 'a DEST rsync would take for its remote-shell option'; Arguments = @('ORIGIN', 'MIRROR', '-e sh'); Says = "DEST '-e sh' starts with '-'" }
            @{ Why = 'a DEST that looks like an option'; Arguments = @('ORIGIN', '--delete'); Says = "DEST '--delete' starts with '-'" }
            @{ Why = 'the origin as DEST'; Arguments = @('ORIGIN', 'MIRROR', 'ORIGIN/'); Says = 'is the origin' }
            @{ Why = 'the origin by another path'; Arguments = @('ORIGIN', 'ORIGIN/launcher/../.'); Says = 'is the origin' }
            @{ Why = 'an S3 DEST without a bucket'; Arguments = @('ORIGIN', 's3://'); Says = 'not a bucket name' }
            @{ Why = 'an S3 DEST with a bucket name S3 refuses'; Arguments = @('ORIGIN', 's3://Bad_Bucket/x'); Says = 'not a bucket name' }
            @{ Why = 'an S3 DEST with .. in its prefix'; Arguments = @('ORIGIN', 's3://patch-store/a/../b'); Says = "'\.\.'" }
        ) {
            $mirrorBefore = Get-MirrorDigests
            $originBefore = Get-LauncherTree $script:Origin
            $resolved = @($Arguments | ForEach-Object { $_.Replace('ORIGIN', $script:Origin).Replace('MIRROR', $script:Mirror) })
            $r = Invoke-Mirror @resolved
            $r.ExitCode | Should -Be 2
            $r.StdErr | Should -Match "^hollowmere-mirror: .*$Says"
            $r.StdOut | Should -Not -Match 'mirrored'
            Get-MirrorDigests | Should -BeExactly $mirrorBefore
            Get-LauncherTree $script:Origin | Should -BeExactly $originBefore
        }

        It '--help prints the usage and exits 0' {
            $r = Invoke-Mirror --help
            $r.ExitCode | Should -Be 0 -Because $r.StdErr
            $r.StdOut | Should -Match '^usage: hollowmere-mirror '
            $r.StdOut | Should -Match 's3://BUCKET'
            $r.StdErr | Should -BeNullOrEmpty
        }
    }

    Context 'a run that was stopped on the way' {

        BeforeAll {
            # rsync's names for what a receiver had not finished: .NAME.XXXXXX
            # beside the file, and the folder --delay-updates gathers in.
            $script:Leftovers = @(
                'launcher/.manifest.json.Xy12Ab'
                'launcher/.manifest.json.sig.Qe77Lm'
                'launcher/.~tmp~/manifest.json'
                'launcher/manifests/.7.json.Qw34Er'
                'launcher/files/.0123abcd.bin.Zx56Cv'
            )
            # A remote shell that takes its time, so a run can be stopped
            # while it copies; it says when it has started.
            $script:SlowShell = [IO.Path]::Combine($work, 'slow-ssh')
            [IO.File]::WriteAllText($script:SlowShell, "#!/bin/sh`n: > `"`$SLOW_SSH_STARTED`"`nsleep 30`nshift`nexec sh -c `"`$*`"`n")
            & chmod 755 $script:SlowShell
            # Started in its own process group, as a terminal or a service
            # manager starts it, and stopped with SIGNAL there while it copies.
            function Stop-MirrorRun([string]$Signal) {
                $started = [IO.Path]::Combine($work, "started-$Signal")
                $psi = [Diagnostics.ProcessStartInfo]::new('setsid')
                foreach ($a in @($script:MirrorTool, $script:Origin, "mirror.example.net:$script:RemoteMirror")) { $psi.ArgumentList.Add($a) }
                $psi.Environment['HOLLOWMERE_PUBLISH'] = Get-PublisherPath
                $psi.Environment['RSYNC_RSH'] = $script:SlowShell
                $psi.Environment['SLOW_SSH_STARTED'] = $started
                $psi.UseShellExecute = $false
                $psi.RedirectStandardOutput = $true
                $psi.RedirectStandardError = $true
                $run = [Diagnostics.Process]::Start($psi)
                try {
                    $deadline = [DateTime]::UtcNow.AddSeconds(30)
                    while (-not [IO.File]::Exists($started) -and -not $run.HasExited -and [DateTime]::UtcNow -lt $deadline) { Start-Sleep -Milliseconds 50 }
                    [IO.File]::Exists($started) | Should -BeTrue -Because "the run reaches the copy: $(if ($run.HasExited) { $run.StandardError.ReadToEnd() })"
                    & kill "-$Signal" -- "-$($run.Id)"
                    $run.WaitForExit(20000) | Should -BeTrue
                    $run.ExitCode | Should -Not -Be 0
                } finally {
                    if (-not $run.HasExited) { & kill -KILL -- "-$($run.Id)" 2>$null; [void]$run.WaitForExit(5000) }
                    $run.Dispose()
                }
            }
            function Get-RunLeftovers { @(Get-ChildItem -LiteralPath $script:Origin -Force | Where-Object { $_.Name -like '.hm-mirror*' } | ForEach-Object Name) }
        }

        It 'leaves no folder of its own behind when stopped with <Signal> while it copies' -ForEach @(
            @{ Signal = 'INT' }
            @{ Signal = 'HUP' }
            @{ Signal = 'TERM' }
        ) {
            Stop-MirrorRun $Signal
            Get-RunLeftovers | Should -BeNullOrEmpty
        }

        It 'removes the folder a run killed outright left, at the next run' {
            # Nothing runs at SIGKILL: whatever the run made stays until the next one.
            Stop-MirrorRun 'KILL'
            Get-RunLeftovers | Should -Not -BeNullOrEmpty -Because 'the killed run had made its folder'
            $copy = Invoke-Mirror $script:Origin $script:Mirror
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            Get-RunLeftovers | Should -BeNullOrEmpty
        }

        It 'removes the unfinished copies of a stopped run from the mirror''s launcher/, manifests/ and files/' {
            foreach ($leftover in $script:Leftovers) {
                $file = [IO.Path]::Combine($script:Mirror, $leftover)
                [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
                [IO.File]::WriteAllText($file, 'half')
            }
            $copy = Invoke-Mirror $script:Origin $script:Mirror
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            foreach ($leftover in $script:Leftovers) { [IO.File]::Exists([IO.Path]::Combine($script:Mirror, $leftover)) | Should -BeFalse -Because $leftover }
            @(Get-ChildItem -LiteralPath ([IO.Path]::Combine($script:Mirror, 'launcher')) -Recurse -Force | Where-Object { $_.Name -like '.*' } | ForEach-Object FullName) | Should -BeNullOrEmpty
            (Get-StoreState $script:Mirror).Manifest | Should -BeExactly (Get-StoreState $script:Origin).Manifest
            (Invoke-Publisher verify $script:Mirror).ExitCode | Should -Be 0
        }
    }
}

