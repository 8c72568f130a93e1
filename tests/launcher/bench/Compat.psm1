# Reads a script with PowerShell's own parser and reports what Windows
# PowerShell 5.1 on .NET Framework 4.x lacks: newer syntax, newer command
# parameters, and .NET members that only .NET Core has. The tests run on
# PowerShell 7, which accepts all of these, so without this check such a use
# would pass every test and fail on the player's machine.

# Parameters (and their aliases) that the 5.1 edition of each command knows.
# A parameter is accepted when it is a prefix of one of them, as the binder does.
$script:Common = @('Verbose', 'vb', 'Debug', 'db', 'ErrorAction', 'ea', 'WarningAction', 'wa',
    'InformationAction', 'infa', 'ErrorVariable', 'ev', 'WarningVariable', 'wv', 'InformationVariable', 'iv',
    'OutVariable', 'ov', 'OutBuffer', 'ob', 'PipelineVariable', 'pv', 'WhatIf', 'wi', 'Confirm', 'cf')
$script:WebParameters = @('UseBasicParsing', 'Uri', 'WebSession', 'SessionVariable', 'SV', 'Credential',
    'UseDefaultCredentials', 'CertificateThumbprint', 'Certificate', 'UserAgent', 'DisableKeepAlive',
    'TimeoutSec', 'Headers', 'MaximumRedirection', 'Method', 'Proxy', 'ProxyCredential',
    'ProxyUseDefaultCredentials', 'Body', 'ContentType', 'TransferEncoding', 'InFile', 'OutFile', 'PassThru')
$script:Parameters51 = @{
    'ForEach-Object'    = @('InputObject', 'Begin', 'Process', 'End', 'RemainingScripts', 'MemberName', 'ArgumentList', 'Args')
    'Join-Path'         = @('Path', 'PSPath', 'ChildPath', 'Resolve', 'Credential', 'UseTransaction', 'usetx')
    'ConvertFrom-Json'  = @('InputObject')
    'ConvertTo-Json'    = @('InputObject', 'Depth', 'Compress')
    'Invoke-WebRequest' = $script:WebParameters
    'Invoke-RestMethod' = $script:WebParameters
    'Split-Path'        = @('Path', 'LiteralPath', 'PSPath', 'Parent', 'Leaf', 'Qualifier', 'NoQualifier', 'IsAbsolute', 'Resolve', 'Credential', 'UseTransaction', 'usetx')
    'Select-Object'     = @('InputObject', 'Property', 'ExcludeProperty', 'ExpandProperty', 'Unique', 'Last', 'First', 'Skip', 'SkipLast', 'Wait', 'Index')
    'Sort-Object'       = @('InputObject', 'Property', 'Descending', 'Unique', 'Culture', 'CaseSensitive')
    'Get-Random'        = @('InputObject', 'SetSeed', 'Maximum', 'Minimum', 'Count')
    'Get-FileHash'      = @('Path', 'LiteralPath', 'PSPath', 'InputStream', 'Algorithm')
    'Start-Process'     = @('FilePath', 'PSPath', 'ArgumentList', 'Args', 'Credential', 'RunAs', 'WorkingDirectory',
        'LoadUserProfile', 'Lup', 'NoNewWindow', 'nnw', 'PassThru', 'RedirectStandardError', 'RSE',
        'RedirectStandardInput', 'RSI', 'RedirectStandardOutput', 'RSO', 'WindowStyle', 'Wait', 'UseNewEnvironment', 'Verb')
}
$script:CommandAliases = @{
    '%' = 'ForEach-Object'; 'foreach' = 'ForEach-Object'; 'irm' = 'Invoke-RestMethod'; 'iwr' = 'Invoke-WebRequest'
    'curl' = 'Invoke-WebRequest'; 'wget' = 'Invoke-WebRequest'; 'select' = 'Select-Object'; 'sort' = 'Sort-Object'
    'saps' = 'Start-Process'; 'start' = 'Start-Process'
}
$script:Commands7 = @('Join-String', 'Get-Error', 'Test-Json', 'ConvertFrom-Markdown', 'Show-Markdown',
    'Get-MarkdownOption', 'Set-MarkdownOption', 'Remove-Alias', 'Remove-Service', 'Get-Uptime',
    'ConvertTo-CliXml', 'ConvertFrom-CliXml', 'Get-PSSubsystem', 'Get-ExperimentalFeature',
    'Enable-ExperimentalFeature', 'Disable-ExperimentalFeature', 'Get-SecureRandom')
$script:Variables7 = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle',
    'PSNativeCommandArgumentPassing', 'PSNativeCommandUseErrorActionPreference', 'EnabledExperimentalFeatures')

# .NET members that .NET Framework 4.x lacks. Type is written without the
# leading "System." ('*' for any type); MinArgs marks an overload that only
# .NET Core has.
$script:StaticMembers = @(
    @{ Type = 'IO.Path'; Member = 'Join' }
    @{ Type = 'IO.Path'; Member = 'GetRelativePath' }
    @{ Type = 'IO.Path'; Member = 'TrimEndingDirectorySeparator' }
    @{ Type = 'IO.Path'; Member = 'EndsInDirectorySeparator' }
    @{ Type = 'IO.Path'; Member = 'IsPathFullyQualified' }
    @{ Type = 'IO.Path'; Member = 'Exists' }
    @{ Type = 'IO.Path'; Member = 'GetFullPath'; MinArgs = 2 }
    @{ Type = 'IO.File'; Member = 'Move'; MinArgs = 3 }
    @{ Type = 'IO.File'; Member = 'ReadAllTextAsync' }
    @{ Type = 'IO.File'; Member = 'WriteAllTextAsync' }
    @{ Type = 'IO.File'; Member = 'ReadAllBytesAsync' }
    @{ Type = 'IO.File'; Member = 'WriteAllBytesAsync' }
    @{ Type = 'IO.File'; Member = 'ReadAllLinesAsync' }
    @{ Type = 'IO.File'; Member = 'WriteAllLinesAsync' }
    @{ Type = 'IO.File'; Member = 'AppendAllTextAsync' }
    @{ Type = 'IO.File'; Member = 'AppendAllLinesAsync' }
    @{ Type = 'IO.File'; Member = 'ReadLinesAsync' }
    @{ Type = 'IO.File'; Member = 'CreateSymbolicLink' }
    @{ Type = 'IO.File'; Member = 'ResolveLinkTarget' }
    @{ Type = 'IO.File'; Member = 'OpenHandle' }
    @{ Type = 'IO.File'; Member = 'GetUnixFileMode' }
    @{ Type = 'IO.File'; Member = 'SetUnixFileMode' }
    @{ Type = 'IO.Directory'; Member = 'CreateSymbolicLink' }
    @{ Type = 'IO.Directory'; Member = 'ResolveLinkTarget' }
    @{ Type = 'IO.Directory'; Member = 'CreateTempSubdirectory' }
    @{ Type = 'Convert'; Member = 'ToHexString' }
    @{ Type = 'Convert'; Member = 'ToHexStringLower' }
    @{ Type = 'Convert'; Member = 'FromHexString' }
    @{ Type = 'Convert'; Member = 'TryFromBase64String' }
    @{ Type = '*'; Member = 'HashData' }
    @{ Type = '*'; Member = 'HashDataAsync' }
    @{ Type = '*'; Member = 'TryHashData' }
    @{ Type = '*'; Member = 'ThrowIfNull' }
    @{ Type = '*'; Member = 'ThrowIfNullOrEmpty' }
    @{ Type = '*'; Member = 'ThrowIfNullOrWhiteSpace' }
    @{ Type = 'Security.Cryptography.RandomNumberGenerator'; Member = 'Fill' }
    @{ Type = 'Security.Cryptography.RandomNumberGenerator'; Member = 'GetInt32' }
    @{ Type = 'Security.Cryptography.RandomNumberGenerator'; Member = 'GetBytes'; MinArgs = 1 }
    @{ Type = 'Security.Cryptography.RandomNumberGenerator'; Member = 'GetHexString' }
    @{ Type = 'Security.Cryptography.RandomNumberGenerator'; Member = 'GetString' }
    @{ Type = 'String'; Member = 'Create' }
    @{ Type = 'Text.Encoding'; Member = 'Latin1' }
    @{ Type = 'Environment'; Member = 'ProcessId' }
    @{ Type = 'Environment'; Member = 'ProcessPath' }
    @{ Type = 'Environment'; Member = 'IsPrivilegedProcess' }
    @{ Type = 'Math'; Member = 'Clamp' }
    @{ Type = 'Math'; Member = 'Log2' }
    @{ Type = 'Math'; Member = 'Cbrt' }
    @{ Type = 'Math'; Member = 'BitIncrement' }
    @{ Type = 'Math'; Member = 'BitDecrement' }
    @{ Type = 'Math'; Member = 'CopySign' }
    @{ Type = 'Math'; Member = 'FusedMultiplyAdd' }
    @{ Type = 'Array'; Member = 'Fill' }
    @{ Type = 'Guid'; Member = 'CreateVersion7' }
    @{ Type = 'Net.Http.HttpClient'; Member = 'DefaultProxy' }
)
$script:InstanceMethods = @('ReplaceLineEndings', 'AsSpan', 'AsMemory', 'ReadExactly', 'ReadAtLeast',
    'WaitForExitAsync', 'WaitAsync', 'GetValueOrDefault', 'TryGetNonEnumeratedCount')
# String methods whose extra StringComparison overload is .NET Core only.
$script:ComparisonOverloads = @{ 'Contains' = 2; 'Replace' = 3 }
# Types .NET Framework 4.x does not have (a trailing '.*' covers a namespace).
$script:Types = @('HashCode', 'Half', 'DateOnly', 'TimeOnly', 'MathF', 'OperatingSystem', 'Index', 'Range',
    'Int128', 'UInt128', 'TimeProvider', 'Text.Rune', 'Text.Json.*', 'Net.Http.SocketsHttpHandler',
    'IO.EnumerationOptions', 'IO.UnixFileMode', 'IO.Enumeration.*', 'Threading.PeriodicTimer', 'Formats.*',
    'Collections.Generic.PriorityQueue', 'Collections.Frozen.*', 'Security.Cryptography.SHA3_256',
    'Security.Cryptography.SHA3_384', 'Security.Cryptography.SHA3_512', 'Diagnostics.UnreachableException')

# Short type names like [string] and [regex].
$script:Accelerators = @{}
foreach ($pair in [psobject].Assembly.GetType('System.Management.Automation.TypeAccelerators')::Get.GetEnumerator()) {
    $script:Accelerators[$pair.Key] = $pair.Value
}

function New-Finding($rule, $extent, [string]$message) {
    $text = $extent.Text
    if ($text.Length -gt 80) { $text = $text.Substring(0, 77) + '...' }
    $finding = [pscustomobject]@{
        PSTypeName = 'Ps51Compat.Finding'
        Rule       = $rule
        Line       = $extent.StartLineNumber
        Column     = $extent.StartColumnNumber
        Text       = $text
        Message    = $message
    }
    $finding | Add-Member -MemberType ScriptMethod -Name ToString -Force -Value {
        "line $($this.Line): $($this.Message) [$($this.Rule)] -- $($this.Text)"
    }
    return $finding
}

function Get-TypeKey($typeName) {
    while ($typeName -is [System.Management.Automation.Language.ArrayTypeName]) { $typeName = $typeName.ElementType }
    if ($typeName -is [System.Management.Automation.Language.GenericTypeName]) { $typeName = $typeName.TypeName }
    $name = $typeName.FullName
    if ($name -notmatch '\.' -and $script:Accelerators.ContainsKey($name)) { $name = $script:Accelerators[$name].FullName }
    return ($name -replace '^System\.', '').ToLowerInvariant()
}

function Test-TypeAst($ast) {
    if (Test-MissingType (Get-TypeKey $ast.TypeName)) {
        New-Finding 'DotNetType' $ast.Extent "$($ast.TypeName.FullName) does not exist on .NET Framework 4.x"
    }
}

function Test-MissingType([string]$key) {
    foreach ($t in $script:Types) {
        $t = $t.ToLowerInvariant()
        if ($t.EndsWith('.*')) {
            if ($key.StartsWith($t.Substring(0, $t.Length - 1))) { return $true }
        } elseif ($key -eq $t) { return $true }
    }
    return $false
}

function Resolve-CommandName([string]$name) {
    if (-not $name) { return $null }
    $name = $name -replace '^.*\\', ''
    if ($script:CommandAliases.ContainsKey($name)) { return $script:CommandAliases[$name] }
    return $name
}

function Test-PrefixOf([string]$given, [string[]]$names) {
    foreach ($n in $names) { if ($n.StartsWith($given, [StringComparison]::OrdinalIgnoreCase)) { return $true } }
    return $false
}

# The value given to a parameter: -Name:value or the element after it.
function Get-ParameterValue($command, [int]$index) {
    $parameter = $command.CommandElements[$index]
    if ($parameter.Argument) { return $parameter.Argument }
    if ($index + 1 -lt $command.CommandElements.Count) {
        $next = $command.CommandElements[$index + 1]
        if ($next -isnot [System.Management.Automation.Language.CommandParameterAst]) { return $next }
    }
    return $null
}

function Test-CommandAst($command) {
    $name = Resolve-CommandName $command.GetCommandName()
    $elements = $command.CommandElements
    if ($name -and ($script:Commands7 -contains $name)) {
        New-Finding 'Command' $command.Extent "$name does not exist in Windows PowerShell 5.1"
    }
    $known = $null
    if ($name -and $script:Parameters51.ContainsKey($name)) { $known = $script:Parameters51[$name] + $script:Common }
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $p = $elements[$i]
        if ($p -isnot [System.Management.Automation.Language.CommandParameterAst]) { continue }
        $given = $p.ParameterName
        if ($known -and -not (Test-PrefixOf $given $known)) {
            New-Finding 'Parameter' $p.Extent "$name has no parameter -$given in Windows PowerShell 5.1"
            continue
        }
        if ($given.Length -ge 3 -and 'AsByteStream'.StartsWith($given, [StringComparison]::OrdinalIgnoreCase)) {
            New-Finding 'AsByteStream' $p.Extent '-AsByteStream does not exist in Windows PowerShell 5.1 (it has -Encoding Byte)'
        }
        if ($given.Length -ge 3 -and 'Encoding'.StartsWith($given, [StringComparison]::OrdinalIgnoreCase)) {
            $value = Get-ParameterValue $command $i
            if ($value -is [System.Management.Automation.Language.ConstantExpressionAst]) {
                $v = [string]$value.Value
                if ($v -in 'utf8BOM', 'utf8NoBOM', 'ansi' -or $v -match '^\d+$') {
                    New-Finding 'Encoding' $value.Extent "-Encoding $v does not exist in Windows PowerShell 5.1"
                }
            }
        }
    }
    if ($name -eq 'Join-Path') { Test-JoinPath $command }
    if ($name -eq 'New-Object') { Test-NewObject $command }
}

# New-Object names its type in a string, out of the parser's sight.
function Test-NewObject($command) {
    $elements = $command.CommandElements
    $typeAst = $null
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $e = $elements[$i]
        if ($e -is [System.Management.Automation.Language.CommandParameterAst]) {
            if (Test-PrefixOf $e.ParameterName 'TypeName') { $typeAst = Get-ParameterValue $command $i; break }
            if (-not $e.Argument -and -not (Test-PrefixOf $e.ParameterName 'Strict')) { $i++ }
            continue
        }
        $typeAst = $e
        break
    }
    if ($typeAst -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) { return }
    $parsed = [System.Management.Automation.Language.Parser]::ParseInput("[$($typeAst.Value)]", [ref]$null, [ref]$null)
    $typeExpression = $parsed.Find({ param($a) $a -is [System.Management.Automation.Language.TypeExpressionAst] }, $true)
    if ($typeExpression -and (Test-MissingType (Get-TypeKey $typeExpression.TypeName))) {
        New-Finding 'DotNetType' $typeAst.Extent "$($typeAst.Value) does not exist on .NET Framework 4.x"
    }
}

# 5.1 joins exactly one parent and one child.
function Test-JoinPath($command) {
    $paths = 0
    $elements = $command.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $e = $elements[$i]
        if ($e -is [System.Management.Automation.Language.CommandParameterAst]) {
            $isPath = (Test-PrefixOf $e.ParameterName 'Path', 'ChildPath', 'PSPath') -and
                -not (Test-PrefixOf $e.ParameterName 'PipelineVariable')
            $isSwitch = Test-PrefixOf $e.ParameterName 'Resolve', 'Verbose', 'Debug', 'UseTransaction', 'usetx', 'vb', 'db'
            if ($isPath) { $paths++ }
            if (-not $e.Argument -and -not $isSwitch) { $i++ }
            continue
        }
        if ($e -is [System.Management.Automation.Language.VariableExpressionAst] -and $e.Splatted) { return }
        $paths++
    }
    if ($paths -gt 2) {
        New-Finding 'JoinPath' $command.Extent 'Join-Path takes one parent and one child path in Windows PowerShell 5.1'
    }
}

function Test-MemberAst($ast) {
    if ($ast.NullConditional) {
        New-Finding 'NullConditional' $ast.Extent 'the ?. operator needs PowerShell 7'
    }
    $member = $ast.Member
    if ($member -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) { return }
    $memberName = $member.Value
    $argCount = 0
    $isCall = $ast -is [System.Management.Automation.Language.InvokeMemberExpressionAst]
    if ($isCall -and $ast.Arguments) { $argCount = $ast.Arguments.Count }
    if ($ast.Static) {
        if ($ast.Expression -isnot [System.Management.Automation.Language.TypeExpressionAst]) { return }
        $typeKey = Get-TypeKey $ast.Expression.TypeName
        foreach ($entry in $script:StaticMembers) {
            if ($entry.Member -ne $memberName) { continue }
            if ($entry.Type -ne '*' -and $entry.Type.ToLowerInvariant() -ne $typeKey) { continue }
            if ($entry.ContainsKey('MinArgs') -and $argCount -lt $entry.MinArgs) { continue }
            $what = if ($entry.ContainsKey('MinArgs')) { " with $argCount arguments" } else { '' }
            New-Finding 'DotNetMember' $ast.Extent "[$($ast.Expression.TypeName.FullName)]::$memberName$what does not exist on .NET Framework 4.x"
            return
        }
        return
    }
    if (-not $isCall) { return }
    if ($script:InstanceMethods -contains $memberName) {
        New-Finding 'DotNetMember' $ast.Extent ".$memberName() does not exist on .NET Framework 4.x"
    } elseif ($script:ComparisonOverloads.ContainsKey($memberName) -and $argCount -eq $script:ComparisonOverloads[$memberName]) {
        New-Finding 'DotNetMember' $ast.Extent ".$memberName() with $argCount arguments (a StringComparison overload) does not exist on .NET Framework 4.x"
    } elseif ($memberName -eq 'Split' -and $argCount -eq 1 -and
        $ast.Arguments[0] -is [System.Management.Automation.Language.StringConstantExpressionAst] -and
        $ast.Arguments[0].Value.Length -gt 1) {
        New-Finding 'SplitString' $ast.Extent ".Split('$($ast.Arguments[0].Value)') splits at each of those characters in Windows PowerShell 5.1, at the whole text in PowerShell 7"
    }
}

# `e and `u{...} are escapes only since PowerShell 6.
function Test-StringToken($token) {
    $kind = $token.Kind
    if ($kind -ne [System.Management.Automation.Language.TokenKind]::StringExpandable -and
        $kind -ne [System.Management.Automation.Language.TokenKind]::HereStringExpandable) { return }
    $text = $token.Text
    for ($i = 0; $i -lt $text.Length - 1; $i++) {
        if ($text[$i] -ne '`') { continue }
        $next = $text[$i + 1]
        if ($next -ceq 'e') {
            New-Finding 'Escape' $token.Extent '`e is no escape in Windows PowerShell 5.1'
        } elseif ($next -ceq 'u' -and $i + 2 -lt $text.Length -and $text[$i + 2] -eq '{') {
            New-Finding 'Escape' $token.Extent '`u{...} is no escape in Windows PowerShell 5.1'
        }
        $i++
    }
}

function Test-NumberToken($token) {
    if ($token.Kind -ne [System.Management.Automation.Language.TokenKind]::Number) { return }
    $text = $token.Text
    if ($text -match '^0b[01]+' -or $text -match '^(0x[0-9a-f]+|[0-9.]+(e[+-]?\d+)?)(u|y|uy|s|us|ul|n)(kb|mb|gb|tb|pb)?$') {
        New-Finding 'Number' $token.Extent "the number literal $text needs PowerShell 6 or later"
    }
}

<#
.SYNOPSIS
Lists what in a script Windows PowerShell 5.1 on .NET Framework 4.x cannot run.
Each finding has Rule, Line, Column, Text and Message.
#>
function Test-Ps51Compatibility {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(Mandatory, ParameterSetName = 'Path', Position = 0)][string]$Path,
        [Parameter(Mandatory, ParameterSetName = 'Text')][string]$ScriptText
    )
    $tokens = $null
    $errors = $null
    if ($PSCmdlet.ParameterSetName -eq 'Path') {
        $ast = [System.Management.Automation.Language.Parser]::ParseFile([IO.Path]::GetFullPath($Path), [ref]$tokens, [ref]$errors)
    } else {
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($ScriptText, [ref]$tokens, [ref]$errors)
    }
    foreach ($e in $errors) { New-Finding 'ParseError' $e.Extent $e.Message }
    foreach ($t in $tokens) {
        if ($t.Kind -eq 'Number') { Test-NumberToken $t }
        elseif ($t.Kind -eq 'StringExpandable' -or $t.Kind -eq 'HereStringExpandable') { Test-StringToken $t }
    }

    $requirements = $ast.ScriptRequirements
    if ($requirements) {
        if ($requirements.RequiredPSVersion -and $requirements.RequiredPSVersion -gt [version]'5.1') {
            New-Finding 'Requires' $ast.Extent "#requires -Version $($requirements.RequiredPSVersion)"
        }
        if ($requirements.RequiredPSEditions -contains 'Core') {
            New-Finding 'Requires' $ast.Extent '#requires -PSEdition Core'
        }
    }

    $nodes = $ast.FindAll({ $true }, $true)
    foreach ($node in $nodes) {
        switch ($node.GetType().Name) {
            'TernaryExpressionAst' {
                New-Finding 'Ternary' $node.Extent 'the ternary operator ?: needs PowerShell 7'
            }
            'BinaryExpressionAst' {
                if ($node.Operator -eq [System.Management.Automation.Language.TokenKind]::QuestionQuestion) {
                    New-Finding 'NullCoalescing' $node.Extent 'the ?? operator needs PowerShell 7'
                }
            }
            'AssignmentStatementAst' {
                if ($node.Operator -eq [System.Management.Automation.Language.TokenKind]::QuestionQuestionEquals) {
                    New-Finding 'NullCoalescingAssignment' $node.Extent 'the ??= operator needs PowerShell 7'
                }
            }
            'PipelineChainAst' {
                New-Finding 'PipelineChain' $node.Extent 'pipeline chains with && and || need PowerShell 7'
            }
            'ScriptBlockAst' {
                if ($node.CleanBlock) {
                    New-Finding 'CleanBlock' $node.CleanBlock.Extent 'clean blocks need PowerShell 7.3; 5.1 runs "clean" as a command'
                }
            }
            'MemberExpressionAst' { Test-MemberAst $node }
            'InvokeMemberExpressionAst' { Test-MemberAst $node }
            'IndexExpressionAst' {
                if ($node.NullConditional) {
                    New-Finding 'NullConditional' $node.Extent 'the ?[] operator needs PowerShell 7'
                }
            }
            'CommandAst' { Test-CommandAst $node }
            'TypeExpressionAst' { Test-TypeAst $node }
            'TypeConstraintAst' { Test-TypeAst $node }
            'VariableExpressionAst' {
                $variablePath = $node.VariablePath
                $bare = $variablePath.UserPath -replace '^(global|script|local|private|using):', ''
                if (-not $variablePath.IsDriveQualified -and $script:Variables7 -contains $bare) {
                    New-Finding 'Variable' $node.Extent "`$$bare does not exist in Windows PowerShell 5.1"
                }
            }
        }
    }
}

Export-ModuleMember -Function Test-Ps51Compatibility
