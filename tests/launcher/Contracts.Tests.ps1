# The compiled-in contracts with the patch server and the game client, where the
# script sets them, and the stamping step (cmake/stamp.cmake) that puts an
# operator's public host name, LAN server address, manifest keys, file store
# mirrors and launcher version into a copy of the script.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force

    $script:Repo = Get-RepoRoot
    $script:CheckedIn = Get-LauncherPath
    $script:Stamp = [IO.Path]::Combine($script:Repo, 'cmake', 'stamp.cmake')

    # Runs the stamping step; returns its exit code and output.
    function Invoke-Stamp([string]$in, [string]$out, $publicHost, $lanServer, [string[]]$keys = @(), $mirrors = $null, $version = $null) {
        $arguments = @("-DIN=$in", "-DOUT=$out")
        if ($null -ne $version) { $arguments += "-DLAUNCHER_VERSION=$version" }
        if ($keys.Count -gt 0) { $arguments += "-DMANIFEST_KEYS=$($keys -join ';')" }
        if ($null -ne $mirrors) { $arguments += "-DMIRRORS=$mirrors" }
        if ($null -ne $publicHost) { $arguments += "-DPUBLIC_HOST=$publicHost" }
        if ($null -ne $lanServer) { $arguments += "-DLAN_SERVER=$lanServer" }
        $output = & cmake @arguments -P $script:Stamp 2>&1
        [pscustomobject]@{ ExitCode = $LASTEXITCODE; Output = ($output | Out-String) }
    }

    # The script-scope name an assignment sets: $script:X, or X at the top level.
    function Get-AssignedName([System.Management.Automation.Language.AssignmentStatementAst]$assignment) {
        $variable = $assignment.Left.VariablePath
        if ($variable.IsScript) { return $variable.UserPath.Substring('script:'.Length) }
        if ($variable.IsUnscoped) { return $variable.UserPath }
        return $null
    }

    function Get-TopLevelAssignments([string]$path) {
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseFile($path, [ref]$tokens, [ref]$errors)
        $errors | Should -BeNullOrEmpty
        $index = 0
        foreach ($statement in $ast.EndBlock.Statements) {
            if ($statement -is [System.Management.Automation.Language.AssignmentStatementAst] -and
                $statement.Left -is [System.Management.Automation.Language.VariableExpressionAst]) {
                [pscustomobject]@{ Name = (Get-AssignedName $statement); Index = $index; Line = $statement.Extent.StartLineNumber }
            }
            if ($statement -is [System.Management.Automation.Language.FunctionDefinitionAst]) {
                [pscustomobject]@{ Name = '<function>'; Index = $index; Line = $statement.Extent.StartLineNumber }
            }
            $index++
        }
    }

    function Test-PrivateIPv4([string]$text) {
        if ($text -notmatch '^(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})\.(0|[1-9]\d{0,2})$') { return $false }
        $o = 1..4 | ForEach-Object { [int]$Matches[$_] }
        if (@($o | Where-Object { $_ -gt 255 }).Count -gt 0) { return $false }
        ($o[0] -eq 10) -or ($o[0] -eq 172 -and $o[1] -ge 16 -and $o[1] -le 31) -or ($o[0] -eq 192 -and $o[1] -eq 168)
    }
}

Describe 'Compiled-in contracts' {
    It 'builds every server address from the one public host name' {
        $run = Invoke-Launcher
        $v = $run.Variables
        $v.HostBase | Should -BeExactly ('https://' + $v.PublicHost)
        $v.HostBase | Should -Not -Match '/$'
        $v.ManifestUri | Should -BeExactly ($v.HostBase + '/launcher/manifest.json')
        $v.FileStoreUri | Should -BeExactly ($v.HostBase + '/launcher/files/')
        $v.ClientMarker | Should -BeExactly ([IO.Path]::Combine('bin64', 'vesk.bin'))
        $v.ClientPort | Should -Be 2106
        $run.Controls['chkLan'].Text | Should -BeExactly "Use LAN server ($($v.LanServer)) instead of public hostname"
    }

    It 'ships a host name under .example and a private LAN address in the checked-in script' {
        $run = Invoke-Launcher -Path $script:CheckedIn
        $run.Variables.PublicHost | Should -Match '^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.example$'
        Test-PrivateIPv4 $run.Variables.LanServer | Should -BeTrue -Because "$($run.Variables.LanServer) is the LAN server"
    }

    It 'sets the shared values in the stated order, before any function is defined' {
        $assignments = @(Get-TopLevelAssignments (Get-LauncherPath))
        $order = 'HostBase', 'ManifestUri', 'ConfigDir', 'SettingsFile', 'Planned', 'Manifest', 'Busy', 'Cancel', 'CurrentVersion'
        $palette = 'Dark', 'Panel', 'Gold', 'Ink', 'Muted', 'Accent'
        $first = @{}
        foreach ($a in $assignments) { if ($a.Name -and -not $first.ContainsKey($a.Name)) { $first[$a.Name] = $a.Index } }
        foreach ($name in $order + $palette + '<function>') { $first.ContainsKey($name) | Should -BeTrue -Because "the script sets $name at its top level" }
        $positions = @($order | ForEach-Object { $first[$_] })
        $positions | Should -Be @($positions | Sort-Object) -Because "the order is $($order -join ', ')"
        foreach ($name in $palette) {
            $first[$name] | Should -BeGreaterThan $first['CurrentVersion'] -Because "$name belongs to the palette, set after the state"
            $first[$name] | Should -BeLessThan $first['<function>'] -Because "$name is set before the function definitions"
        }
    }

    It 'assigns each constant exactly once in the whole script' {
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseFile((Get-LauncherPath), [ref]$tokens, [ref]$errors)
        $assigned = $ast.FindAll({
            param($node)
            $node -is [System.Management.Automation.Language.AssignmentStatementAst] -and
                $node.Left -is [System.Management.Automation.Language.VariableExpressionAst]
        }, $true) | ForEach-Object { $_.Left.VariablePath.UserPath -replace '^script:', '' }
        foreach ($name in 'PublicHost', 'LanServer', 'HostBase', 'ManifestUri', 'FileStoreUri', 'ClientMarker', 'ClientPort', 'ConfigDir', 'SettingsFile') {
            @($assigned | Where-Object { $_ -eq $name }).Count | Should -Be 1 -Because "$name is a constant"
        }
    }
}

Describe 'Stamping the deployment values' {
    It 'copies the checked-in script byte for byte when given its own defaults' {
        $defaults = Invoke-Launcher -Path $script:CheckedIn
        $out = [IO.Path]::Combine($TestDrive, 'defaults.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out $defaults.Variables.PublicHost $defaults.Variables.LanServer
        $result.ExitCode | Should -Be 0 -Because $result.Output
        [Convert]::ToHexString([IO.File]::ReadAllBytes($out)) | Should -BeExactly ([Convert]::ToHexString([IO.File]::ReadAllBytes($script:CheckedIn)))
    }

    It 'changes only the two values, keeps BOM and CRLF, and the copy runs with them' {
        $defaults = Invoke-Launcher -Path $script:CheckedIn
        $out = [IO.Path]::Combine($TestDrive, 'stamped', 'HollowmereLauncher.ps1')
        [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($out))
        $result = Invoke-Stamp $script:CheckedIn $out '127.0.0.1:8443' '10.20.30.40'
        $result.ExitCode | Should -Be 0 -Because $result.Output

        # The expected copy: the original bytes with the two values swapped, nothing else.
        $latin1 = [Text.Encoding]::GetEncoding(28591)
        $original = $latin1.GetString([IO.File]::ReadAllBytes($script:CheckedIn))
        $hostLine = "`$script:PublicHost = '$($defaults.Variables.PublicHost)'"
        $lanLine = "`$script:LanServer = '$($defaults.Variables.LanServer)'"
        ([regex]::Matches($original, [regex]::Escape($hostLine))).Count | Should -Be 1
        ([regex]::Matches($original, [regex]::Escape($lanLine))).Count | Should -Be 1
        $expected = $original.Replace($hostLine, "`$script:PublicHost = '127.0.0.1:8443'").Replace($lanLine, "`$script:LanServer = '10.20.30.40'")
        $stamped = [IO.File]::ReadAllBytes($out)
        [Convert]::ToHexString($stamped) | Should -BeExactly ([Convert]::ToHexString($latin1.GetBytes($expected)))
        @($stamped[0..2]) | Should -Be @(0xEF, 0xBB, 0xBF)
        $latin1.GetString($stamped) -replace "`r`n", '' | Should -Not -Match "[`r`n]"

        $opened = New-Object System.Collections.Generic.List[string]
        function Start-Process { param($FilePath) $opened.Add($FilePath) }
        $run = Invoke-Launcher -Path $out -Scenario {
            Send-Click $btnNews
            Send-Click $btnPatch
            Send-Click $btnShop
        }
        $run.Variables.HostBase | Should -BeExactly 'https://127.0.0.1:8443'
        $run.Variables.ManifestUri | Should -BeExactly 'https://127.0.0.1:8443/launcher/manifest.json'
        $run.Variables.FileStoreUri | Should -BeExactly 'https://127.0.0.1:8443/launcher/files/'
        $run.Variables.LanServer | Should -BeExactly '10.20.30.40'
        $run.Controls['chkLan'].Text | Should -BeExactly 'Use LAN server (10.20.30.40) instead of public hostname'
        $opened | Should -Be @('https://127.0.0.1:8443/news', 'https://127.0.0.1:8443/patch-notes', 'https://127.0.0.1:8443/shop')
    }

    It 'puts the manifest keys into their one line, as the base64 of each PEM, and changes nothing else' {
        $vectors = [IO.Path]::Combine($script:Repo, 'tests', 'signing')
        $keys = @('primary', 'recovery' | ForEach-Object { [IO.Path]::Combine($vectors, "$_.pub.pem") })
        $out = [IO.Path]::Combine($TestDrive, 'keys.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out 'hollowmere.example' '192.168.77.10' $keys
        $result.ExitCode | Should -Be 0 -Because $result.Output
        $bodies = @($keys | ForEach-Object { (Get-Content -LiteralPath $_ | Where-Object { $_ -notmatch '^-----' }) -join '' })
        $latin1 = [Text.Encoding]::GetEncoding(28591)
        $expected = $latin1.GetString([IO.File]::ReadAllBytes($script:CheckedIn)).Replace(
            "`$script:ManifestKeys = @()`r`n", "`$script:ManifestKeys = @('$($bodies[0])', '$($bodies[1])')`r`n")
        $latin1.GetString([IO.File]::ReadAllBytes($out)) | Should -BeExactly $expected
        (Invoke-Launcher -Path $out).Variables.ManifestKeys | Should -Be $bodies
    }

    It 'puts the withdrawn keys into their one line, and refuses a key both pinned and withdrawn' {
        $vectors = [IO.Path]::Combine($script:Repo, 'tests', 'signing')
        $pem = { param($name) [IO.Path]::Combine($vectors, "$name.pub.pem") }
        $out = [IO.Path]::Combine($TestDrive, 'revoked.ps1')
        $output = & cmake "-DIN=$($script:CheckedIn)" "-DOUT=$out" '-DPUBLIC_HOST=hollowmere.example' '-DLAN_SERVER=192.168.77.10' `
            "-DMANIFEST_KEYS=$(& $pem 'primary')" "-DREVOKED_KEYS=$(& $pem 'stranger')" -P $script:Stamp 2>&1
        $LASTEXITCODE | Should -Be 0 -Because ($output | Out-String)
        $body = (Get-Content -LiteralPath (& $pem 'stranger') | Where-Object { $_ -notmatch '^-----' }) -join ''
        @((Invoke-Launcher -Path $out).Variables.RevokedKeys) | Should -Be @($body)

        $refused = [IO.Path]::Combine($TestDrive, 'revoked-and-pinned.ps1')
        $output = & cmake "-DIN=$($script:CheckedIn)" "-DOUT=$refused" '-DPUBLIC_HOST=hollowmere.example' '-DLAN_SERVER=192.168.77.10' `
            "-DMANIFEST_KEYS=$(& $pem 'primary');$(& $pem 'recovery')" "-DREVOKED_KEYS=$(& $pem 'recovery')" -P $script:Stamp 2>&1
        $LASTEXITCODE | Should -Not -Be 0
        ($output | Out-String) | Should -Match 'stamp\.cmake: a key in REVOKED_KEYS is also in MANIFEST_KEYS'
        [IO.File]::Exists($refused) | Should -BeFalse
    }

    It 'refuses <Case> as manifest keys and writes nothing' -ForEach @(
        @{ Case = 'a private key'; Keys = @('primary.key.pem'); Names = 'is not a PEM public key' }
        @{ Case = 'a missing file'; Keys = @('nothing.pub.pem'); Names = 'names no file' }
        @{ Case = 'an RSA-2048 key'; Keys = @('rsa2048.pub.pem'); Names = 'is not an RSA-3072 public key' }
        @{ Case = 'an EC key'; Keys = @('ec.pub.pem'); Names = 'is not an RSA-3072 public key' }
        # A key pinned twice would be logged as two while no recovery key is pinned.
        @{ Case = 'the same key file twice'; Keys = @('primary.pub.pem', 'primary.pub.pem'); Names = 'primary.pub.pem pins the same key as' }
        @{ Case = 'a copy of the first key, with other line ends and line lengths'
            Keys = @('primary.pub.pem', 'recovery.pub.pem', 'copy.pub.pem'); Names = 'copy.pub.pem pins the same key as' }
    ) {
        $dir = [IO.Path]::Combine($TestDrive, 'odd-keys')
        if (-not [IO.Directory]::Exists($dir)) {
            [void][IO.Directory]::CreateDirectory($dir)
            foreach ($name in 'primary.key.pem', 'primary.pub.pem', 'recovery.pub.pem') {
                Copy-Item ([IO.Path]::Combine($script:Repo, 'tests', 'signing', $name)) $dir
            }
            $rsa = [Security.Cryptography.RSA]::Create(2048)
            [IO.File]::WriteAllText([IO.Path]::Combine($dir, 'rsa2048.pub.pem'), $rsa.ExportSubjectPublicKeyInfoPem())
            $ec = [Security.Cryptography.ECDsa]::Create()
            [IO.File]::WriteAllText([IO.Path]::Combine($dir, 'ec.pub.pem'), $ec.ExportSubjectPublicKeyInfoPem())
            # The primary key's DER again, as another tool writes it: 76 to a line, CRLF.
            $body = ((Get-Content -LiteralPath ([IO.Path]::Combine($dir, 'primary.pub.pem'))) | Where-Object { $_ -notmatch '^-----' }) -join ''
            $lines = @('-----BEGIN PUBLIC KEY-----') + @(for ($i = 0; $i -lt $body.Length; $i += 76) { $body.Substring($i, [Math]::Min(76, $body.Length - $i)) }) + '-----END PUBLIC KEY-----'
            [IO.File]::WriteAllText([IO.Path]::Combine($dir, 'copy.pub.pem'), ($lines -join "`r`n") + "`r`n")
        }
        $out = [IO.Path]::Combine($TestDrive, 'refused-key.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out 'hollowmere.example' '192.168.77.10' @($Keys | ForEach-Object { [IO.Path]::Combine($dir, $_) })
        $result.ExitCode | Should -Not -Be 0
        ($result.Output -replace '\s+', ' ') | Should -Match ([regex]::Escape($Names))
        [IO.File]::Exists($out) | Should -BeFalse
    }

    It 'refuses <Case> and writes nothing' -ForEach @(
        @{ Case = 'a host name with a quote'; PublicHost = "hollow'mere.example"; LanServer = '10.0.0.7'; Names = 'PUBLIC_HOST' }
        @{ Case = 'a host name with a blank'; PublicHost = 'hollow mere.example'; LanServer = '10.0.0.7'; Names = 'PUBLIC_HOST' }
        @{ Case = 'a host name with a path'; PublicHost = 'hollowmere.example/x'; LanServer = '10.0.0.7'; Names = 'PUBLIC_HOST' }
        @{ Case = 'a missing host name'; PublicHost = $null; LanServer = '10.0.0.7'; Names = 'PUBLIC_HOST' }
        @{ Case = 'an empty host name'; PublicHost = ''; LanServer = '10.0.0.7'; Names = 'PUBLIC_HOST' }
        @{ Case = 'a LAN address with a quote'; PublicHost = 'hollowmere.example'; LanServer = "10.0.0.7'"; Names = 'LAN_SERVER' }
        @{ Case = 'a LAN address with a blank'; PublicHost = 'hollowmere.example'; LanServer = '10.0 .0.7'; Names = 'LAN_SERVER' }
        @{ Case = 'a LAN host name'; PublicHost = 'hollowmere.example'; LanServer = 'lan.example'; Names = 'LAN_SERVER' }
        @{ Case = 'three octets'; PublicHost = 'hollowmere.example'; LanServer = '10.0.7'; Names = 'LAN_SERVER' }
        @{ Case = 'five octets'; PublicHost = 'hollowmere.example'; LanServer = '10.0.0.0.7'; Names = 'LAN_SERVER' }
        @{ Case = 'an IPv6 address'; PublicHost = 'hollowmere.example'; LanServer = 'fd00::7'; Names = 'LAN_SERVER' }
        @{ Case = 'an octet of 256'; PublicHost = 'hollowmere.example'; LanServer = '10.0.0.256'; Names = 'LAN_SERVER' }
        @{ Case = 'an octet of 300 first'; PublicHost = 'hollowmere.example'; LanServer = '300.1.1.1'; Names = 'LAN_SERVER' }
        # .NET reads a leading zero as octal: 010.0.0.1 is 8.0.0.1, not what the LAN box shows.
        @{ Case = 'an octet with a leading zero'; PublicHost = 'hollowmere.example'; LanServer = '010.0.0.1'; Names = 'LAN_SERVER' }
        @{ Case = 'a missing LAN address'; PublicHost = 'hollowmere.example'; LanServer = $null; Names = 'LAN_SERVER' }
    ) {
        $out = [IO.Path]::Combine($TestDrive, 'refused-' + [Guid]::NewGuid().ToString('N').Substring(0, 8) + '.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out $PublicHost $LanServer
        $result.ExitCode | Should -Not -Be 0 -Because "the step must refuse $Case"
        $result.Output | Should -Match $Names
        [IO.File]::Exists($out) | Should -BeFalse
        [IO.File]::Exists("$out.tmp") | Should -BeFalse
    }

    It 'puts <Mirrors> into the mirrors line as <Line>, changes nothing else, and the copy runs with them' -ForEach @(
        @{ Mirrors = ''; Line = '@()'; Values = @() }
        @{ Mirrors = 'cdn1.example.net'; Line = "@('cdn1.example.net')"; Values = @('cdn1.example.net') }
        @{ Mirrors = 'cdn1.example.net;cdn2.example.net:8443'; Line = "@('cdn1.example.net', 'cdn2.example.net:8443')"
            Values = @('cdn1.example.net', 'cdn2.example.net:8443') }
        @{ Mirrors = 'Files-2.Example.NET;127.0.0.1:4443'; Line = "@('Files-2.Example.NET', '127.0.0.1:4443')"
            Values = @('Files-2.Example.NET', '127.0.0.1:4443') }
    ) {
        $out = [IO.Path]::Combine($TestDrive, 'mirrors-' + [Guid]::NewGuid().ToString('N').Substring(0, 8) + '.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out 'hollowmere.example' '192.168.77.10' @() $Mirrors
        $result.ExitCode | Should -Be 0 -Because $result.Output
        $latin1 = [Text.Encoding]::GetEncoding(28591)
        $original = $latin1.GetString([IO.File]::ReadAllBytes($script:CheckedIn))
        ([regex]::Matches($original, [regex]::Escape("`$script:Mirrors = @()`r`n"))).Count | Should -Be 1
        $expected = $original.Replace("`$script:Mirrors = @()`r`n", "`$script:Mirrors = $Line`r`n")
        $latin1.GetString([IO.File]::ReadAllBytes($out)) | Should -BeExactly $expected
        $run = Invoke-Launcher -Path $out
        @($run.Variables.Mirrors) | Should -Be $Values
        $run.Variables.FileStoreUri | Should -BeExactly 'https://hollowmere.example/launcher/files/'
    }

    It 'refuses <Case> among the mirrors and writes nothing' -ForEach @(
        @{ Case = 'an https address'; Mirrors = 'https://cdn.example.net' }
        @{ Case = 'a host with a path'; Mirrors = 'cdn.example.net/launcher/files' }
        @{ Case = 'a host with a quote'; Mirrors = "cdn'.example.net" }
        @{ Case = 'a host with a blank'; Mirrors = 'cdn .example.net' }
        @{ Case = 'a port without digits'; Mirrors = 'cdn.example.net:' }
        @{ Case = 'an IPv6 address'; Mirrors = '[fd00::7]:443' }
        @{ Case = 'an empty item between two'; Mirrors = 'cdn1.example.net;;cdn2.example.net' }
        @{ Case = 'an empty item at the end'; Mirrors = 'cdn1.example.net;' }
        @{ Case = 'a bad second host'; Mirrors = 'cdn1.example.net;cdn2.example.net/x' }
        @{ Case = 'a host named twice'; Mirrors = 'cdn1.example.net;CDN1.example.net' }
        @{ Case = 'the public host again'; Mirrors = 'cdn1.example.net;hollowmere.example' }
    ) {
        $out = [IO.Path]::Combine($TestDrive, 'refused-mirrors-' + [Guid]::NewGuid().ToString('N').Substring(0, 8) + '.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out 'hollowmere.example' '192.168.77.10' @() $Mirrors
        $result.ExitCode | Should -Not -Be 0 -Because "the step must refuse $Case"
        $result.Output | Should -Match 'stamp\.cmake: MIRRORS '
        [IO.File]::Exists($out) | Should -BeFalse
        [IO.File]::Exists("$out.tmp") | Should -BeFalse
    }
}

Describe 'Stamping the launcher version' {
    BeforeAll {
        $script:Latin1 = [Text.Encoding]::GetEncoding(28591)
        $script:VersionLine = "`$script:CurrentVersion = '$((Invoke-Launcher -Path $script:CheckedIn).Variables.CurrentVersion)'`r`n"
    }

    It 'ships the project''s version in the checked-in script' {
        $project = [IO.File]::ReadAllText([IO.Path]::Combine($script:Repo, 'CMakeLists.txt'))
        $version = [regex]::Match($project, 'project\(Hollowmere VERSION ([0-9.]+) ').Groups[1].Value
        $version | Should -Not -BeNullOrEmpty
        $script:VersionLine | Should -BeExactly "`$script:CurrentVersion = '$version'`r`n"
    }

    It 'puts <Version> into its one line, changes nothing else, and the copy shows it in the footer and the User-Agent' -ForEach @(
        @{ Version = '2.0.0' }
        @{ Version = '1.4.0-rc.2+build.77' }
        @{ Version = 'nightly_20270301' }
        @{ Version = ('9' + ('.' * 30) + '9') }
    ) {
        $out = [IO.Path]::Combine($TestDrive, 'version-' + [Guid]::NewGuid().ToString('N').Substring(0, 8) + '.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out 'hollowmere.example' '192.168.77.10' -version $Version
        $result.ExitCode | Should -Be 0 -Because $result.Output
        $original = $script:Latin1.GetString([IO.File]::ReadAllBytes($script:CheckedIn))
        ([regex]::Matches($original, [regex]::Escape($script:VersionLine))).Count | Should -Be 1
        $expected = $original.Replace($script:VersionLine, "`$script:CurrentVersion = '$Version'`r`n")
        $script:Latin1.GetString([IO.File]::ReadAllBytes($out)) | Should -BeExactly $expected
        $run = Invoke-Launcher -Path $out -Scenario {
            $client = New-HttpClient
            try { $client.DefaultRequestHeaders.UserAgent.ToString() } finally { $client.Dispose() }
        }
        # .NET drops a User-Agent it cannot parse without a word: the header must hold the version.
        $run.Output[0] | Should -BeExactly "HollowmereLauncher/$Version PowerShell/$($PSVersionTable.PSVersion)"
        @($run.Window.Controls | Where-Object { $_.Text -like 'Launcher *' } | ForEach-Object Text) |
            Should -Be @("Launcher $Version  $([char]0x2022)  Files verified with SHA-256  $([char]0x2022)  Launcher closes when game starts")
    }

    It 'refuses <Case> as the launcher version and writes nothing' -ForEach @(
        @{ Case = 'an empty version'; Version = '' }
        @{ Case = 'one character over the limit'; Version = ('1' * 33) }
        @{ Case = 'a blank'; Version = '1.0 beta' }
        @{ Case = 'a quote'; Version = "1.0'" }
        @{ Case = 'a slash'; Version = '1.0/x' }
        @{ Case = 'brackets'; Version = '1.0(x)' }
        @{ Case = 'a letter beyond ASCII'; Version = "1.0-$([char]0xE9)" }
        @{ Case = 'a line end'; Version = "1.0`n" }
        @{ Case = 'a dot first'; Version = '.1.0' }
        @{ Case = 'a dash first'; Version = '-1.0' }
    ) {
        $out = [IO.Path]::Combine($TestDrive, 'refused-version-' + [Guid]::NewGuid().ToString('N').Substring(0, 8) + '.ps1')
        $result = Invoke-Stamp $script:CheckedIn $out 'hollowmere.example' '192.168.77.10' -version $Version
        $result.ExitCode | Should -Not -Be 0 -Because "the step must refuse $Case"
        ($result.Output -replace '\s+', ' ') | Should -Match 'stamp\.cmake: LAUNCHER_VERSION is not a launcher version \(letters, digits and \. \+ _ -, a letter or digit first, at most 32 characters\)'
        [IO.File]::Exists($out) | Should -BeFalse
        [IO.File]::Exists("$out.tmp") | Should -BeFalse
    }
}

Describe 'The build passes its lists to the stamping step' {
    BeforeAll {
        # A throwaway build folder of the exe, configured as scripts/build does;
        # only the stamped copy of the script is built.
        $script:BuildDir = [IO.Path]::Combine($TestDrive, 'build')
        function Invoke-StampedBuild([string]$mirrors, [string]$keys, [string]$version = '') {
            $output = & cmake -S $script:Repo -B $script:BuildDir -G Ninja -DCMAKE_BUILD_TYPE=Release `
                "-DCMAKE_TOOLCHAIN_FILE=$([IO.Path]::Combine($script:Repo, 'cmake', 'toolchains', 'mingw-w64-x86_64.cmake'))" `
                '-DHOLLOWMERE_PUBLIC_HOST=hollowmere.example' '-DHOLLOWMERE_LAN_SERVER=192.168.77.10' '-DHOLLOWMERE_SIGN_PKCS12=' `
                '-DHOLLOWMERE_SIGN_PASSWORD_FILE=' '-DHOLLOWMERE_TIMESTAMP_URL=' "-DHOLLOWMERE_MIRRORS=$mirrors" "-DHOLLOWMERE_MANIFEST_KEYS=$keys" `
                "-DHOLLOWMERE_LAUNCHER_VERSION=$version" 2>&1
            if ($LASTEXITCODE -eq 0) { $output = & cmake --build $script:BuildDir --target bootstrap/HollowmereLauncher.ps1 2>&1 }
            [pscustomobject]@{ ExitCode = $LASTEXITCODE; Output = ($output | Out-String)
                Stamped = [IO.Path]::Combine($script:BuildDir, 'bootstrap', 'HollowmereLauncher.ps1') }
        }
    }

    It 'stamps <Case>, and the copy runs with them' -ForEach @(
        @{ Case = 'two mirrors, two keys and a launcher version'; Mirrors = 'cdn1.example.net;cdn2.example.net:8443'; Keys = 'primary', 'recovery'
            Values = @('cdn1.example.net', 'cdn2.example.net:8443'); Version = '3.0.0-beta.1' }
        @{ Case = 'one mirror and one key'; Mirrors = 'cdn1.example.net'; Keys = @('primary'); Values = @('cdn1.example.net'); Version = '' }
        @{ Case = 'none of either and no version, as the checked-in script'; Mirrors = ''; Keys = @(); Values = @(); Version = '' }
    ) {
        $pems = @($Keys | ForEach-Object { [IO.Path]::Combine($script:Repo, 'tests', 'signing', "$_.pub.pem") })
        $result = Invoke-StampedBuild $Mirrors ($pems -join ';') $Version
        $result.ExitCode | Should -Be 0 -Because $result.Output
        $bodies = @($pems | ForEach-Object { (Get-Content -LiteralPath $_ | Where-Object { $_ -notmatch '^-----' }) -join '' })
        $run = Invoke-Launcher -Path $result.Stamped
        @($run.Variables.Mirrors) | Should -Be $Values
        @($run.Variables.ManifestKeys) | Should -Be $bodies
        # An empty version is the project's, which the checked-in script carries.
        $expectedVersion = if ($Version) { $Version } else { (Invoke-Launcher -Path $script:CheckedIn).Variables.CurrentVersion }
        $run.Variables.CurrentVersion | Should -BeExactly $expectedVersion
        if ($Values.Count -eq 0 -and $bodies.Count -eq 0) {
            [Convert]::ToHexString([IO.File]::ReadAllBytes($result.Stamped)) | Should -BeExactly ([Convert]::ToHexString([IO.File]::ReadAllBytes($script:CheckedIn)))
        }
    }
}
