# APPLY UPDATES continues a partial download that an earlier run left beside
# its target: asked for with a range, appended on a matching 206, started over
# on a 200 or a 206 of the whole blob, and fetched afresh on a 416 or a wrong
# range; always verified whole before it is installed. A request for the
# whole blob takes only the whole blob. Run with SSL_CERT_FILE pointing at the
# test CA.

BeforeDiscovery {
    $Messages = Import-PowerShellDataFile ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PlayerMessages.psd1'))
}

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $programmable = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 404 } }
    $publishRoot = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-resume-' + [Guid]::NewGuid().ToString('N'))
    [void][IO.Directory]::CreateDirectory($publishRoot)
    $tree = Publish-PatchTree -Root $publishRoot -Version '4.8.2' -Files ([ordered]@{ 'data/big.pak' = 600000; 'small.pak' = 3000 })
    $big = $tree.Entries[0]
    $nginx = Start-NginxPatchServer -Root $publishRoot

    # A game folder with the old files and, for the large file, $Held bytes:
    # the blob's first bytes, or other bytes with -Wrong; none for a negative $Held.
    function New-PartialGame([long]$Held, [switch]$Wrong) {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-' + [Guid]::NewGuid().ToString('N'))) -Files ([ordered]@{
            'data/big.pak' = 'old big'; 'small.pak' = 'old small' })
        if ($Held -lt 0) { return $game }
        $bytes = New-Object byte[] 0
        if ($Wrong) { $bytes = New-TestBytes $Held 77 } elseif ($Held -gt 0) { $bytes = [byte[]]$big.Bytes[0..($Held - 1)] }
        [IO.File]::WriteAllBytes((Get-DownloadTempPath $game $big), $bytes)
        $game
    }

    # The blob's bytes from $From to $To as a file for a route to send.
    function New-BlobPart([long]$From, [long]$To) {
        $file = [IO.Path]::Combine($TestDrive, "part-$From-$To.bin")
        [IO.File]::WriteAllBytes($file, [byte[]]$big.Bytes[$From..$To])
        $file
    }

    function Invoke-Apply([string]$Game, [string]$BaseUri) {
        (Invoke-Launcher -Scenario {
            Use-PatchServer $BaseUri
            Send-Text $txtPath $Game
            Send-Click $btnCheck
            Send-Click $btnUpdate
            @{ Status = $lblStatus.Text }
        }).Output[0]
    }

    # An APPLY from nginx, with the access-log lines it wrote for the large blob.
    function Invoke-ApplyFromNginx([string]$Game) {
        $logged = @([IO.File]::ReadAllLines($nginx.AccessLog)).Count
        $out = Invoke-Apply $Game $nginx.BaseUri
        $lines = @([IO.File]::ReadAllLines($nginx.AccessLog) | Select-Object -Skip $logged | Where-Object { $_ -like "*$($big.blob)*" })
        [pscustomobject]@{ Status = $out.Status; BigBlobLines = $lines }
    }

    # The requests for the large blob since $Skip, as Range header and status.
    function Get-BlobRequests([int]$Skip) {
        @($programmable.Requests() | Select-Object -Skip $Skip | Where-Object Path -eq "/launcher/files/$($big.blob)" |
            ForEach-Object { "$($_.Headers['Range'])|$($_.Status)" })
    }
}

AfterAll {
    Stop-AllTestServers
    Remove-Item -LiteralPath $publishRoot -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'A partial download continued from nginx' {
    It 'asks for the rest, which nginx serves as a 206, and installs the whole verified file' {
        $game = New-PartialGame 250000

        $out = Invoke-ApplyFromNginx $game

        $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $big.sha256
        $lines = $out.BigBlobLines
        $lines.Count | Should -Be 1
        $lines[0] | Should -Match '" 206 350000 '
        Get-DownloadLeftover $game | Should -BeNullOrEmpty
    }
}

Describe 'A partial download against the programmable server: <Case>' -ForEach @(
    @{ Case = 'ranges ignored (200)'; Held = 250000; Requests = @('bytes=250000-|200') }
    @{ Case = 'a matching 206'; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 250000-599999/600000' }; From = 250000 }
        Held = 250000; Requests = @('bytes=250000-|206') }
    @{ Case = 'a 206 of the whole blob'; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 0-599999/600000' }; From = 0 }
        Held = 250000; Requests = @('bytes=250000-|206') }
    @{ Case = 'a 206 with a wrong start'; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 250001-599999/600000' }; From = 250001 }
        Held = 250000; Requests = @('bytes=250000-|206', '|200') }
    @{ Case = 'a 206 with a wrong end'; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 250000-599998/600000' }; From = 250000; To = 599998 }
        Held = 250000; Requests = @('bytes=250000-|206', '|200') }
    @{ Case = 'a 206 with a wrong total'; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 250000-599999/600001' }; From = 250000 }
        Held = 250000; Requests = @('bytes=250000-|206', '|200') }
    @{ Case = 'a 206 with an unknown total'; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 250000-599999/*' }; From = 250000 }
        Held = 250000; Requests = @('bytes=250000-|206', '|200') }
    @{ Case = 'a 206 in another unit'; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'items 250000-599999/600000' }; From = 250000 }
        Held = 250000; Requests = @('bytes=250000-|206', '|200') }
    @{ Case = 'a 206 without Content-Range'; Ranged = @{ Status = 206; From = 250000 }; Held = 250000; Requests = @('bytes=250000-|206', '|200') }
    @{ Case = 'another 2xx (203)'; Ranged = @{ Status = 203 }; Held = 250000; Requests = @('bytes=250000-|203', '|200') }
    @{ Case = 'a 416'; Ranged = @{ Status = 416; Body = 'no' }; Held = 250000; Requests = @('bytes=250000-|416', '|200') }
    @{ Case = 'no partial, a 206 of the whole blob'; Plain = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 0-599999/600000' } }
        Held = -1; Requests = @('|206') }
    @{ Case = 'a file of the full size'; Held = 600000; Requests = @() }
    @{ Case = 'a file longer than the blob'; Held = 700000; Wrong = $true; Requests = @('|200') }
    @{ Case = 'an empty file'; Held = 0; Requests = @('|200') }
) {
    It 'requests <Requests> and installs the verified file, no temporary file left' {
        $route = @{ BodyFile = $big.BlobFile }
        if ($Plain) { foreach ($k in $Plain.Keys) { $route[$k] = $Plain[$k] } }
        if ($Ranged) {
            $answer = @{}
            foreach ($k in $Ranged.Keys) { if ($k -ne 'From' -and $k -ne 'To') { $answer[$k] = $Ranged[$k] } }
            if ($null -ne $Ranged.From) {
                # The bytes its Content-Range names, as a server that honours the range sends them.
                $to = if ($Ranged.To) { $Ranged.To } else { $big.Bytes.Length - 1 }
                $answer.BodyFile = New-BlobPart $Ranged.From $to
            }
            $route.Ranged = $answer
        }
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = $route }))
        $game = New-PartialGame $Held -Wrong:$Wrong
        $skip = @($programmable.Requests()).Count

        $out = Invoke-Apply $game $programmable.BaseUri

        $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $big.sha256
        (Get-BlobRequests $skip) -join ', ' | Should -BeExactly ($Requests -join ', ')
        Get-DownloadLeftover $game | Should -BeNullOrEmpty
    }
}

Describe 'A request for the whole blob answered with a part of it: <Case>' -ForEach @(
    @{ Case = 'the second half, cut off after 200,000 bytes'; Held = -1; From = 300000; CloseAfter = 200000
        Range = 'bytes 300000-599999/600000'; Requests = @('|206') }
    @{ Case = 'the second half, whole'; Held = -1; From = 300000; Range = 'bytes 300000-599999/600000'; Requests = @('|206') }
    @{ Case = 'the first half'; Held = -1; From = 0; To = 299999; Range = 'bytes 0-299999/600000'; Requests = @('|206') }
    @{ Case = 'the whole blob, said to be part of a longer one'; Held = -1; From = 0; Range = 'bytes 0-599999/600001'; Requests = @('|206') }
    @{ Case = 'the whole blob without Content-Range'; Held = -1; From = 0; Requests = @('|206') }
    @{ Case = 'after a resumed request got a wrong range'; Held = 250000; From = 300000; Range = 'bytes 300000-599999/600000'
        Requests = @('bytes=250000-|206', '|206') }
) {
    It 'fails with a message that names the range, installs nothing and leaves no partial file' {
        $to = if ($To) { $To } else { 599999 }
        $part = @{ Status = 206; BodyFile = (New-BlobPart $From $to) }
        if ($Range) { $part.Headers = @{ 'Content-Range' = $Range } }
        if ($CloseAfter) { $part.CloseAfter = $CloseAfter }
        # A resumed request gets a range that cannot continue the partial file.
        $part.Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 250001-599999/600000' }; BodyFile = (New-BlobPart 250001 599999) }
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = $part }))
        $game = New-PartialGame $Held
        $skip = @($programmable.Requests()).Count

        $out = Invoke-Apply $game $programmable.BaseUri

        $shown = if ($Range) { $Range } else { 'no Content-Range' }
        $out.Status | Should -BeExactly "ERROR: Download refused: the server sent a part of the file ($shown) where the whole file was asked for; nothing installed."
        (Get-BlobRequests $skip) -join ', ' | Should -BeExactly ($Requests -join ', ')
        [IO.File]::ReadAllText((Get-GameFile $game 'data/big.pak')) | Should -BeExactly 'old big'
        # The small file may have been received meanwhile, to be continued.
        [IO.File]::Exists((Get-DownloadTempPath $game $big)) | Should -BeFalse
    }
}

Describe 'A part cut off where the whole blob was asked for' {
    It 'leaves nothing to continue: the next APPLY, from nginx, installs the file at once' {
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ Status = 206; BodyFile = (New-BlobPart 300000 599999)
            Headers = @{ 'Content-Range' = 'bytes 300000-599999/600000' }; CloseAfter = 200000 } }))
        $game = New-PartialGame -1
        [void](Invoke-Apply $game $programmable.BaseUri)

        $out = Invoke-ApplyFromNginx $game

        $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $big.sha256
        $lines = $out.BigBlobLines
        $lines.Count | Should -Be 1
        $lines[0] | Should -Match '" 200 600000 '
    }
}

Describe 'A partial file replaced while its request waits for headers: <Case>' -ForEach @(
    @{ Case = 'by a link, answered with the rest'; Rest = $true }
    @{ Case = 'by a link, answered with the whole blob'; Rest = $false }
    @{ Case = 'moved away, a link in its place'; Rest = $true; Move = $true }
) {
    It 'writes nothing through the link and installs nothing' {
        $held = 262144
        $answer = @{ BodyFile = $big.BlobFile; HeaderDelayMs = 1500 }
        if ($Rest) { $answer = @{ Status = 206; Headers = @{ 'Content-Range' = "bytes $held-599999/600000" }; BodyFile = (New-BlobPart $held 599999); HeaderDelayMs = 1500 } }
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ BodyFile = $big.BlobFile; Ranged = $answer } }))
        $game = New-PartialGame $held
        $partial = Get-DownloadTempPath $game $big
        $outside = [IO.Path]::Combine($TestDrive, 'outside-' + [Guid]::NewGuid().ToString('N'))
        $outsideBytes = New-TestBytes $held 5
        [IO.File]::WriteAllBytes($outside, $outsideBytes)
        $skip = @($programmable.Requests()).Count
        $swap = @{ Done = $false }
        $asked = { @($programmable.Requests() | Select-Object -Skip $skip | Where-Object { $_.Path -eq "/launcher/files/$($big.blob)" }).Count -gt 0 }
        $replace = {
            if ($Move) { [IO.File]::Move($partial, $partial + '.moved') } else { [IO.File]::Delete($partial) }
            [void][IO.File]::CreateSymbolicLink($partial, $outside)
            $swap.Done = $true
        }

        $out = (Invoke-Launcher -Scenario {
            Use-PatchServer $programmable.BaseUri
            Send-Text $txtPath $game
            Send-Click $btnCheck
            Register-PumpWhen $asked $replace
            Send-Click $btnUpdate
            @{ Status = $lblStatus.Text }
        }).Output[0]

        $swap.Done | Should -BeTrue -Because 'the partial file was replaced while the request waited'
        Get-Sha256Hex -LiteralPath $outside | Should -BeExactly (Get-Sha256Hex -Bytes $outsideBytes)
        $out.Status | Should -BeExactly 'ERROR: Download refused: the temporary file of data/big.pak was replaced while it downloaded; nothing installed.'
        [IO.File]::ReadAllText((Get-GameFile $game 'data/big.pak')) | Should -BeExactly 'old big'
        [IO.File]::Exists($partial) | Should -BeFalse -Because 'the link at the temporary name is removed, not what it points to'
    }
}

Describe 'A folder at the temporary file''s name: <Case>' -ForEach @(
    @{ Case = 'empty'; Fill = {} ; Removed = $true }
    @{ Case = 'holding only files'; Fill = { param($f) [IO.File]::WriteAllText("$f/a.txt", 'a'); [IO.File]::WriteAllText("$f/b.txt", 'b') }; Removed = $true }
    @{ Case = 'holding a folder'; Fill = { param($f) [void][IO.Directory]::CreateDirectory("$f/inner"); [IO.File]::WriteAllText("$f/inner/c.txt", 'c') } }
    @{ Case = 'holding a link to an outside file'; Fill = { param($f, $o) [void][IO.File]::CreateSymbolicLink("$f/link", "$o/kept.txt") } }
    @{ Case = 'a link to an outside folder'; Link = $true }
) {
    It 'is removed when it holds only files, else the message says what to delete; nothing outside is touched' {
        $game = New-PartialGame -1
        $partial = Get-DownloadTempPath $game $big
        $outside = [IO.Path]::Combine($TestDrive, 'outside-' + [Guid]::NewGuid().ToString('N'))
        [void][IO.Directory]::CreateDirectory($outside)
        [IO.File]::WriteAllText("$outside/kept.txt", 'kept')
        if ($Link) { [void][IO.Directory]::CreateSymbolicLink($partial, $outside) }
        else { [void][IO.Directory]::CreateDirectory($partial); & $Fill $partial $outside }
        $before = @(Get-ChildItem -LiteralPath $partial -Recurse -Force | ForEach-Object FullName)
        $programmable.SetRoutes((New-TreeRoutes $tree))

        $out = Invoke-Apply $game $programmable.BaseUri

        if ($Removed) {
            $out.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
            Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $big.sha256
            [IO.Directory]::Exists($partial) | Should -BeFalse
        } else {
            $out.Status | Should -BeExactly "ERROR: A folder is in the way of a download: delete $partial, then click APPLY UPDATES again."
            [IO.File]::ReadAllText((Get-GameFile $game 'data/big.pak')) | Should -BeExactly 'old big'
            @(Get-ChildItem -LiteralPath $partial -Recurse -Force | ForEach-Object FullName) | Should -Be $before
        }
        [IO.File]::ReadAllText("$outside/kept.txt") | Should -BeExactly 'kept'
    }
}

Describe 'A folder in the way of a later file' {
    It 'fails the run only in its turn, once the files before it are in place' {
        $small = $tree.Entries[1]
        $game = New-PartialGame -1
        $blocked = Get-DownloadTempPath $game $small
        [void][IO.Directory]::CreateDirectory("$blocked/inner")
        $programmable.SetRoutes((New-TreeRoutes $tree))

        $out = Invoke-Apply $game $programmable.BaseUri

        $out.Status | Should -BeExactly "ERROR: A folder is in the way of a download: delete $blocked, then click APPLY UPDATES again."
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $big.sha256
        [IO.File]::ReadAllText((Get-GameFile $game 'small.pak')) | Should -BeExactly 'old small'
        [IO.Directory]::Exists("$blocked/inner") | Should -BeTrue
    }
}

Describe 'A resumed download that fails verification' {
    It '<Case>: "<Message>", nothing installed, the partial deleted' -ForEach @(
        @{ Case = 'a partial of other bytes'; Held = 250000; Wrong = $true; Message = $Messages.HashMismatch }
        @{ Case = 'a full-size file of other bytes'; Held = 600000; Wrong = $true; Message = $Messages.HashMismatch }
    ) {
        $rest = [IO.Path]::Combine($TestDrive, 'rest.bin')
        [IO.File]::WriteAllBytes($rest, [byte[]]$big.Bytes[250000..($big.Bytes.Length - 1)])
        $route = @{ BodyFile = $big.BlobFile; Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = 'bytes 250000-599999/600000' }; BodyFile = $rest } }
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = $route }))
        $game = New-PartialGame $Held -Wrong:$Wrong

        $out = Invoke-Apply $game $programmable.BaseUri

        $out.Status | Should -BeExactly "ERROR: $Message"
        [IO.File]::ReadAllText((Get-GameFile $game 'data/big.pak')) | Should -BeExactly 'old big'
        [IO.File]::Exists((Get-DownloadTempPath $game $big)) | Should -BeFalse
    }
}

Describe 'A download cut off by a failure' {
    It 'keeps what it received, and the next APPLY asks only for the rest' {
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ BodyFile = $big.BlobFile; CloseAfter = 262144 } }))
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'game-cut')) -Files ([ordered]@{ 'data/big.pak' = 'old big' })

        $first = Invoke-Apply $game $programmable.BaseUri

        $first.Status | Should -Match '^ERROR: \S'
        $partial = Get-DownloadTempPath $game $big
        $held = ([IO.FileInfo]$partial).Length
        $held | Should -BeGreaterThan 0
        $held | Should -BeLessOrEqual 262144
        $rest = [IO.Path]::Combine($TestDrive, 'rest-cut.bin')
        [IO.File]::WriteAllBytes($rest, [byte[]]$big.Bytes[$held..($big.Bytes.Length - 1)])
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ 'data/big.pak' = @{ BodyFile = $big.BlobFile
            Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = "bytes $held-599999/600000" }; BodyFile = $rest } } }))
        $skip = @($programmable.Requests()).Count

        $second = Invoke-Apply $game $programmable.BaseUri

        $second.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
        Get-BlobRequests $skip | Should -Be @("bytes=$held-|206")
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/big.pak') | Should -BeExactly $big.sha256
        Get-DownloadLeftover $game | Should -BeNullOrEmpty
    }
}
