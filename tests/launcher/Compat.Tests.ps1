# The compatibility check: the launcher must stay valid Windows PowerShell 5.1 on
# .NET Framework 4.x, while every other test runs it on PowerShell 7.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'Compat.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    $launcher = Get-LauncherPath
}

Describe 'The launcher script' {
    It 'uses nothing that Windows PowerShell 5.1 lacks' {
        $findings = @(Test-Ps51Compatibility -Path $launcher)
        ($findings | ForEach-Object { $_.ToString() }) | Should -BeNullOrEmpty
    }

    # Each line is planted after the version line of a copy and must be the one finding.
    It 'fails the check once <Name> is planted in a copy' -ForEach @(
        @{ Name = '??'; Line = '$script:Probe = $script:Manifest ?? ''none'''; Rule = 'NullCoalescing' }
        @{ Name = 'a three-argument File.Move'; Line = '[IO.File]::Move($script:SettingsFile, $script:SettingsFile, $true)'; Rule = 'DotNetMember' }
        @{ Name = 'String.Split at a text'; Line = '$script:Probe = ([string]$script:PublicHost).Split(''ab'')'; Rule = 'TextAsChars' }
        @{ Name = 'a call on the window with too many arguments'; Line = '$script:Probe = $window.ShowDialog($null, $null)'; Rule = 'DotNetMember' }
        @{ Name = 'a property of .NET Core only'; Line = '$script:Probe = [System.Net.Http.HttpClient]::DefaultProxy'; Rule = 'DotNetMember' }
        @{ Name = 'a constructor that does not exist'; Line = '$script:Probe = New-Object System.Drawing.Point(1, 2, 3)'; Rule = 'DotNetMember' }
    ) {
        $copy = New-LauncherCopy -Destination ([IO.Path]::Combine($TestDrive, 'planted', 'HollowmereLauncher.ps1')) -Edit {
            param($text)
            $text -replace "(?m)^(\`$script:CurrentVersion = .*)$", "`$1`n$($Line.Replace('$', '$$'))"
        }
        $lines = [IO.File]::ReadAllLines($copy)
        $planted = [array]::IndexOf($lines, $Line) + 1
        $planted | Should -BeGreaterThan 0
        $findings = @(Test-Ps51Compatibility -Path $copy)
        ($findings | ForEach-Object { $_.ToString() }) | Should -HaveCount 1
        $findings[0].Rule | Should -Be $Rule
        $findings[0].Line | Should -Be $planted
    }
}

Describe 'The compatibility check' {
    # Each snippet sits on line 2, after a harmless first line.
    It 'finds <Name>' -ForEach @(
        @{ Name = 'the ternary operator'; Code = '$a = $b ? 1 : 2'; Rule = 'Ternary' }
        @{ Name = '??'; Code = '$a = $b ?? 2'; Rule = 'NullCoalescing' }
        @{ Name = '??='; Code = '$a ??= 3'; Rule = 'NullCoalescingAssignment' }
        @{ Name = '?.'; Code = '${a}?.Length'; Rule = 'NullConditional' }
        @{ Name = '?. on a method call'; Code = '${a}?.Trim()'; Rule = 'NullConditional' }
        @{ Name = '?[]'; Code = '${a}?[0]'; Rule = 'NullConditional' }
        @{ Name = '&&'; Code = 'Get-Item x && Get-Item y'; Rule = 'PipelineChain' }
        @{ Name = '||'; Code = 'Get-Item x || Write-Output no'; Rule = 'PipelineChain' }
        @{ Name = 'a clean block'; Code = 'function f { process { 1 } clean { 2 } }'; Rule = 'CleanBlock' }
        @{ Name = 'ForEach-Object -Parallel'; Code = '1..3 | ForEach-Object -Parallel { $_ }'; Rule = 'Parameter' }
        @{ Name = '% -Parallel'; Code = '1..3 | % -Parallel { $_ }'; Rule = 'Parameter' }
        @{ Name = 'foreach -Parallel'; Code = '1..3 | foreach -Parallel { $_ }'; Rule = 'Parameter' }
        @{ Name = 'Join-Path with three paths'; Code = 'Join-Path $a b c'; Rule = 'JoinPath' }
        @{ Name = 'Join-Path with named and positional paths'; Code = 'Join-Path -Path $a -ChildPath b c'; Rule = 'JoinPath' }
        @{ Name = 'Join-Path -AdditionalChildPath'; Code = 'Join-Path -Path $a -ChildPath b -AdditionalChildPath c'; Rule = 'Parameter' }
        @{ Name = 'ConvertFrom-Json -AsHashtable'; Code = 'ConvertFrom-Json $t -AsHashtable'; Rule = 'Parameter' }
        @{ Name = 'ConvertFrom-Json -Depth'; Code = '$t | ConvertFrom-Json -Depth 3'; Rule = 'Parameter' }
        @{ Name = 'ConvertFrom-Json -NoEnumerate'; Code = '$t | ConvertFrom-Json -NoEnumerate'; Rule = 'Parameter' }
        @{ Name = 'ConvertTo-Json -EscapeHandling'; Code = 'ConvertTo-Json $x -EscapeHandling EscapeNonAscii'; Rule = 'Parameter' }
        @{ Name = 'Invoke-RestMethod -SkipCertificateCheck'; Code = 'Invoke-RestMethod $u -SkipCertificateCheck'; Rule = 'Parameter' }
        @{ Name = 'irm with an abbreviated -SkipCert'; Code = 'irm $u -SkipCert'; Rule = 'Parameter' }
        @{ Name = 'Invoke-WebRequest -SslProtocol'; Code = 'Invoke-WebRequest $u -SslProtocol Tls12'; Rule = 'Parameter' }
        @{ Name = 'iwr -StatusCodeVariable'; Code = 'iwr $u -StatusCodeVariable code'; Rule = 'Parameter' }
        @{ Name = 'Invoke-RestMethod -SkipHttpErrorCheck'; Code = 'Invoke-RestMethod $u -SkipHttpErrorCheck'; Rule = 'Parameter' }
        @{ Name = 'Invoke-WebRequest -ResponseHeadersVariable'; Code = 'Invoke-WebRequest $u -ResponseHeadersVariable h'; Rule = 'Parameter' }
        @{ Name = 'Invoke-WebRequest -Resume'; Code = 'Invoke-WebRequest $u -OutFile f -Resume'; Rule = 'Parameter' }
        @{ Name = '-AsByteStream'; Code = 'Get-Content f -AsByteStream'; Rule = 'AsByteStream' }
        @{ Name = '-Encoding utf8BOM'; Code = 'Set-Content f x -Encoding utf8BOM'; Rule = 'Encoding' }
        @{ Name = '-Encoding:utf8NoBOM'; Code = 'Out-File f -Encoding:utf8NoBOM'; Rule = 'Encoding' }
        @{ Name = '[IO.Path]::Join'; Code = '[IO.Path]::Join($a, "b")'; Rule = 'DotNetMember' }
        @{ Name = '[IO.File]::Move with overwrite'; Code = '[System.IO.File]::Move($a, $b, $true)'; Rule = 'DotNetMember' }
        @{ Name = '[Convert]::ToHexString'; Code = '[Convert]::ToHexString($bytes)'; Rule = 'DotNetMember' }
        @{ Name = 'HashData'; Code = '[Security.Cryptography.SHA256]::HashData($bytes)'; Rule = 'DotNetMember' }
        @{ Name = '[IO.Path]::GetRelativePath'; Code = '[IO.Path]::GetRelativePath($a, $b)'; Rule = 'DotNetMember' }
        @{ Name = '[IO.Path]::GetFullPath with a base'; Code = '[IO.Path]::GetFullPath($a, $b)'; Rule = 'DotNetMember' }
        @{ Name = '[IO.File]::ReadAllTextAsync'; Code = '[IO.File]::ReadAllTextAsync($p)'; Rule = 'DotNetMember' }
        @{ Name = '[Text.Encoding]::Latin1'; Code = '$e = [Text.Encoding]::Latin1'; Rule = 'DotNetMember' }
        @{ Name = 'String.Contains with a comparison'; Code = '$s.Contains("x", [StringComparison]::OrdinalIgnoreCase)'; Rule = 'DotNetMember' }
        @{ Name = 'String.Replace with a comparison'; Code = '$s.Replace("a", "b", [StringComparison]::Ordinal)'; Rule = 'DotNetMember' }
        @{ Name = 'Split at a multi-character text'; Code = '$s.Split("--")'; Rule = 'SplitString' }
        @{ Name = 'a .NET Core type'; Code = '[System.Text.Json.JsonSerializer]::Serialize($x)'; Rule = 'DotNetType' }
        @{ Name = 'a .NET Core type in New-Object'; Code = 'New-Object "System.Collections.Generic.PriorityQueue[string,int]"'; Rule = 'DotNetType' }
        @{ Name = 'a type of an assembly the script does not load'; Code = '$f = [System.Windows.Forms.Form]::new()'; Rule = 'DotNetType' }
        @{ Name = 'a .NET Core type as a generic argument'; Code = 'New-Object "System.Collections.Generic.List[System.Half]"'; Rule = 'DotNetType' }
        @{ Name = 'a property of a typed parameter'; Code = 'function f([IO.FileInfo]$f) { $f.LinkTarget }'; Rule = 'DotNetMember' }
        @{ Name = 'a property of a New-Object variable'; Code = '$p = New-Object Diagnostics.ProcessStartInfo; $p.ArgumentList.Add("x")'; Rule = 'DotNetMember' }
        @{ Name = 'a method of a property''s type with too many arguments'
            Code = 'Add-Type -AssemblyName System.Net.Http; function f([Net.Http.HttpResponseMessage]$r) { $r.Content.ReadAsStreamAsync($token) }'; Rule = 'DotNetMember'
        }
        @{ Name = 'a method of what a function returns'; Code = 'function New-B { $b = New-Object Text.StringBuilder; return $b }; $x = New-B; $x.Append("a").Foo()'; Rule = 'DotNetMember' }
        @{ Name = 'a constructor with too many arguments'; Code = 'New-Object Text.UTF8Encoding -ArgumentList $true, $true, $true, $true'; Rule = 'DotNetMember' }
        @{ Name = '::new with too many arguments'; Code = '[IO.MemoryStream]::new(1, 2, 3, 4, 5, 6, 7)'; Rule = 'DotNetMember' }
        @{ Name = 'Split at a text on a typed string'; Code = 'function f([string]$s) { $s.Split(''ab'') }'; Rule = 'TextAsChars' }
        @{ Name = 'the `e escape'; Code = '"`e[0m"'; Rule = 'Escape' }
        @{ Name = 'the `u{} escape'; Code = '"`u{2726}"'; Rule = 'Escape' }
        @{ Name = 'a number suffix'; Code = '$n = 10u'; Rule = 'Number' }
        @{ Name = '$IsWindows'; Code = 'if ($IsWindows) { 1 }'; Rule = 'Variable' }
        @{ Name = 'a PowerShell 7 command'; Code = '1, 2 | Join-String -Separator ","'; Rule = 'Command' }
    ) {
        $findings = @(Test-Ps51Compatibility -ScriptText "`$first = 1`n$Code")
        $hit = @($findings | Where-Object { $_.Rule -eq $Rule -and $_.Line -eq 2 })
        $hit.Count | Should -BeGreaterThan 0 -Because "found: $(($findings | ForEach-Object { $_.ToString() }) -join '; ')"
    }

    # What 5.1 runs as well must pass, or the check would fail the launcher for nothing.
    It 'accepts <Code>' -ForEach @(
        @{ Code = 'Join-Path $a b' }
        @{ Code = 'Join-Path -Path $a -ChildPath b -Resolve' }
        @{ Code = 'ConvertTo-Json -InputObject $x -Depth 5 -Compress' }
        @{ Code = 'ConvertFrom-Json -InputObject $t' }
        @{ Code = '1..2 | ForEach-Object -Process { $_ } | % { $_ }' }
        @{ Code = 'Invoke-WebRequest -Uri $u -UseBasicParsing -TimeoutSec 5 -Headers @{ a = 1 }' }
        @{ Code = 'Invoke-RestMethod $u -Method Get -TimeoutSec 20 -ErrorAction Stop' }
        @{ Code = 'Set-Content f x -Encoding UTF8' }
        @{ Code = '[IO.File]::Move($a, $b); [IO.File]::Replace($a, $b, $c, $true)' }
        @{ Code = '[IO.Path]::GetFullPath($p); [IO.Path]::Combine($a, $b, $c)' }
        @{ Code = '$s.Split("/"); $s.Contains(":"); $s.Replace("\", "/")' }
        @{ Code = '"`r`n`t``e"' }
        @{ Code = '$n = 10kb + 0xFF + 1l + 2d' }
        @{ Code = 'Get-FileHash -LiteralPath $p -Algorithm SHA256' }
        @{ Code = 'Split-Path -Path $p -Parent' }
        @{ Code = 'Get-Item $p | Select-Object -First 1' }
        @{ Code = 'New-Object System.Collections.Generic.List[object]' }
        @{ Code = '$env:IsWindows' }
        @{ Code = 'if ($a -and $b) { 1 } elseif ($c) { 2 } else { 3 }' }
        @{ Code = 'Add-Type -AssemblyName System.Windows.Forms; $f = New-Object System.Windows.Forms.Form; $f.Text = "x"; $f.Add_Shown({}); [void]$f.ShowDialog()' }
        @{ Code = '$l = New-Object "System.Collections.Generic.List[string]"; $l.Add("x"); $l.Count; $l.Length' }
        @{ Code = 'function f([hashtable]$h) { $h.anyKey; $h.Keys.Count }' }
        @{ Code = 'function f([string]$s) { $s.Split(","); $s.Split([char[]]"ab"); $s.Trim().Length; $s.Contains("ab") }' }
        @{ Code = 'Add-Type -Namespace N -Name T -MemberDefinition "x"; [N.T]::Anything()' }
        @{ Code = '[IO.FileStream]::new($p, [IO.FileMode]::Open).Dispose(); New-Object System.Text.UTF8Encoding $true' }
        @{ Code = '$x = $null; $x = New-Object Text.StringBuilder; $x.Append("a").ToString()' }
        @{ Code = '$d = [datetime]::UtcNow; $d.ToString("o"); [IO.Path]::Combine("a", "b", "c", "d", "e")' }
    ) {
        (Test-Ps51Compatibility -ScriptText $Code | ForEach-Object { $_.ToString() }) | Should -BeNullOrEmpty
    }

    It 'reports a script that does not parse' {
        $findings = @(Test-Ps51Compatibility -ScriptText "`$first = 1`nif (`$a {")
        $findings.Rule | Should -Contain 'ParseError'
    }
}
