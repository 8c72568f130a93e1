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

# Members of unknown receivers that only .NET Core has: where the script does not
# make a receiver's type plain, the name (and count) alone tells.
$script:InstanceMethods = @('ReplaceLineEndings', 'AsSpan', 'AsMemory', 'ReadExactly', 'ReadAtLeast',
    'WaitForExitAsync', 'WaitAsync', 'GetValueOrDefault', 'TryGetNonEnumeratedCount')
# String methods whose extra StringComparison overload is .NET Core only.
$script:ComparisonOverloads = @{ 'Contains' = 2; 'Replace' = 3 }
Import-Module ([IO.Path]::Combine($PSScriptRoot, 'NetFxReference.psm1'))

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

# What a type name stands for on .NET Framework 4.6.2: the type from the
# reference assemblies, $script:Own for PowerShell's own types and those the
# script compiles itself (nothing to check there), or $null when 4.6.2 has none.
$script:Own = 'PowerShell'

function Resolve-TypeName($typeName) {
    if ($typeName -is [System.Management.Automation.Language.ArrayTypeName]) {
        $element = Resolve-TypeName $typeName.ElementType
        if ($null -eq $element -or $element -is [string]) { return $element }
        if ($typeName.Rank -gt 1) { return $element.MakeArrayType($typeName.Rank) }
        return $element.MakeArrayType()
    }
    if ($typeName -is [System.Management.Automation.Language.GenericTypeName]) {
        $count = $typeName.GenericArguments.Count
        $definition = Resolve-PlainTypeName "$($typeName.TypeName.FullName)``$count"
        if ($null -eq $definition -or $definition -is [string]) { return $definition }
        $arguments = foreach ($a in $typeName.GenericArguments) {
            $resolved = Resolve-TypeName $a
            if ($null -eq $resolved -or $resolved -is [string]) { return $resolved }
            $resolved
        }
        return $definition.MakeGenericType([type[]]@($arguments))
    }
    return Resolve-PlainTypeName $typeName.FullName
}

function Resolve-PlainTypeName([string]$name) {
    if ($name -notmatch '\.' -and $script:Accelerators.ContainsKey($name)) { $name = $script:Accelerators[$name].FullName }
    if ($name -match '^(System\.)?Management\.Automation\.|^Microsoft\.PowerShell\.') { return $script:Own }
    if ($script:Walk.OwnTypes -contains $name) { return $script:Own }
    return Find-NetFxType $name $script:Walk.Assemblies
}

function Test-TypeAst($ast) {
    if ($null -eq (Resolve-TypeName $ast.TypeName)) {
        New-Finding 'DotNetType' $ast.Extent "$($ast.TypeName.FullName) does not exist on .NET Framework 4.6.2"
    }
}

# The type of a New-Object command, from the text that names it.
function Get-NewObjectType($command) {
    $typeAst = Get-NewObjectPart $command 'TypeName'
    if ($typeAst -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) { return $null }
    $parsed = [System.Management.Automation.Language.Parser]::ParseInput("[$($typeAst.Value)]", [ref]$null, [ref]$null)
    $typeExpression = $parsed.Find({ param($a) $a -is [System.Management.Automation.Language.TypeExpressionAst] }, $true)
    if (-not $typeExpression) { return $null }
    return @{ Ast = $typeAst; Type = (Resolve-TypeName $typeExpression.TypeName) }
}

# What New-Object gets as its TypeName or its ArgumentList, named or by position.
function Get-NewObjectPart($command, [string]$part) {
    $elements = $command.CommandElements
    $named = @{}
    $positional = [System.Collections.Generic.List[object]]::new()
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $e = $elements[$i]
        if ($e -isnot [System.Management.Automation.Language.CommandParameterAst]) { $positional.Add($e); continue }
        $value = $e.Argument
        if (-not $value -and -not (Test-PrefixOf $e.ParameterName 'Strict') -and $i + 1 -lt $elements.Count) { $i++; $value = $elements[$i] }
        if (Test-PrefixOf $e.ParameterName 'TypeName') { $named.TypeName = $value }
        elseif (Test-PrefixOf $e.ParameterName 'ArgumentList', 'Args') { $named.ArgumentList = $value }
    }
    if ($named.ContainsKey($part)) { return $named[$part] }
    $open = @('TypeName', 'ArgumentList' | Where-Object { -not $named.ContainsKey($_) })
    $index = [array]::IndexOf($open, $part)
    if ($index -lt $positional.Count) { return $positional[$index] }
    return $null
}

# How many arguments an argument list expression hands a constructor.
function Get-ArgumentCount($ast) {
    if ($null -eq $ast) { return 0 }
    while ($ast -is [System.Management.Automation.Language.ParenExpressionAst] -and
        $ast.Pipeline -is [System.Management.Automation.Language.PipelineAst] -and
        $ast.Pipeline.PipelineElements.Count -eq 1 -and
        $ast.Pipeline.PipelineElements[0] -is [System.Management.Automation.Language.CommandExpressionAst]) {
        $ast = $ast.Pipeline.PipelineElements[0].Expression
    }
    if ($ast -is [System.Management.Automation.Language.ArrayLiteralAst]) { return $ast.Elements.Count }
    return 1
}

# New-Object names its type in a text, out of the parser's sight; its
# arguments must fit a constructor.
function Test-NewObject($command) {
    $made = Get-NewObjectType $command
    if ($null -eq $made) { return }
    if ($null -eq $made.Type) {
        New-Finding 'DotNetType' $made.Ast.Extent "$($made.Ast.Value) does not exist on .NET Framework 4.6.2"
        return
    }
    if ($made.Type -is [string] -or $made.Type.IsArray) { return }
    $argumentsAst = Get-NewObjectPart $command 'ArgumentList'
    if ($argumentsAst -is [System.Management.Automation.Language.VariableExpressionAst] -and $argumentsAst.Splatted) { return }
    $count = Get-ArgumentCount $argumentsAst
    if ($count -eq 0 -and $made.Type.IsValueType) { return }
    $constructors = Get-NetFxMethods $made.Type 'new' $true
    if ((Select-Overloads $constructors $count).Count -eq 0) {
        New-Finding 'DotNetMember' $command.Extent "$($made.Type.FullName) has no constructor for $count arguments on .NET Framework 4.6.2"
    }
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

# Members PowerShell gives every object, and what it adds to .NET types in 5.1.
$script:Intrinsic = @('Count', 'Length', 'ForEach', 'Where', 'PSObject', 'PSTypeNames', 'PSBase', 'PSAdapted', 'PSExtended')

# The type of a member's result, from the receiver's type; $null when unknown.
function Get-MemberResult($ast) {
    if ($ast.Member -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) { return $null }
    $receiver = Get-ReceiverType $ast
    if ($null -eq $receiver -or $receiver -is [string]) { return $null }
    $name = $ast.Member.Value
    if ($ast -is [System.Management.Automation.Language.InvokeMemberExpressionAst]) {
        $count = 0
        if ($ast.Arguments) { $count = $ast.Arguments.Count }
        return Get-NetFxResultType (Select-Overloads (Get-NetFxMethods $receiver $name $ast.Static) $count) $null
    }
    return Get-NetFxResultType @() (Get-NetFxValueMember $receiver $name $ast.Static)
}

# The type whose members a member expression reaches: the type itself for
# [T]::M, else the type of the object before the dot.
function Get-ReceiverType($ast) {
    if ($ast.Static) {
        if ($ast.Expression -isnot [System.Management.Automation.Language.TypeExpressionAst]) { return $null }
        return Resolve-TypeName $ast.Expression.TypeName
    }
    return Get-ExpressionType $ast.Expression
}

# The .NET type an expression's value has, where the script makes it plain: a
# cast, a text, a variable of a known type, a property or method of one.
function Get-ExpressionType($ast) {
    switch ($ast.GetType().Name) {
        'ConvertExpressionAst' { $t = Resolve-TypeName $ast.Type.TypeName; if ($t -is [string]) { return $null }; return $t }
        'StringConstantExpressionAst' { return Find-NetFxType 'System.String' }
        'ExpandableStringExpressionAst' { return Find-NetFxType 'System.String' }
        'VariableExpressionAst' { return Get-VariableType $ast }
        'MemberExpressionAst' { return Get-MemberResult $ast }
        'InvokeMemberExpressionAst' { return Get-MemberResult $ast }
        'ParenExpressionAst' {
            $pipeline = $ast.Pipeline
            if ($pipeline -is [System.Management.Automation.Language.PipelineAst] -and $pipeline.PipelineElements.Count -eq 1 -and
                $pipeline.PipelineElements[0] -is [System.Management.Automation.Language.CommandExpressionAst]) {
                return Get-ExpressionType $pipeline.PipelineElements[0].Expression
            }
        }
    }
    return $null
}

# Variables: what each function (and the script outside them) assigns to
# each name. A type constraint ([T]$x) decides; otherwise every assignment
# must give the same known type, $null assignments aside. A function that
# assigns no such name reads the script's variable.
function Get-Scope($ast) {
    for ($a = $ast.Parent; $null -ne $a; $a = $a.Parent) {
        if ($a -is [System.Management.Automation.Language.FunctionDefinitionAst]) { return $a }
    }
    return $script:Walk.Root
}

function Get-VariableKey($variableAst) {
    $path = $variableAst.VariablePath
    if ($path.IsDriveQualified) { return $null }
    $name = $path.UserPath -replace '^(local|private|using):', ''
    if ($name -match '^(script|global):(.*)$') { return @{ Name = $Matches[2]; ScriptScope = $true } }
    return @{ Name = $name; ScriptScope = $false }
}

function Add-Binding($scope, [string]$name, [string]$kind, $ast) {
    $bindings = $script:Walk.Bindings
    if (-not $bindings.ContainsKey($scope)) { $bindings[$scope] = @{} }
    $table = $bindings[$scope]
    if (-not $table.ContainsKey($name)) { $table[$name] = [System.Collections.Generic.List[object]]::new() }
    $table[$name].Add(@{ Kind = $kind; Ast = $ast })
}

function Add-VariableBinding($variableAst, [string]$kind, $ast) {
    $key = Get-VariableKey $variableAst
    if ($null -eq $key) { return }
    $scope = if ($key.ScriptScope) { $script:Walk.Root } else { Get-Scope $variableAst }
    Add-Binding $scope $key.Name $kind $ast
}

function Register-Bindings($nodes) {
    foreach ($node in $nodes) {
        switch ($node.GetType().Name) {
            'AssignmentStatementAst' {
                $left = $node.Left
                $kind = if ($node.Operator -eq [System.Management.Automation.Language.TokenKind]::Equals) { 'Value' } else { 'Unknown' }
                if ($left -is [System.Management.Automation.Language.ConvertExpressionAst] -and
                    $left.Child -is [System.Management.Automation.Language.VariableExpressionAst]) {
                    Add-VariableBinding $left.Child 'Constraint' $left.Type.TypeName
                } elseif ($left -is [System.Management.Automation.Language.VariableExpressionAst]) {
                    Add-VariableBinding $left $kind $node.Right
                } elseif ($left -is [System.Management.Automation.Language.ArrayLiteralAst]) {
                    foreach ($e in $left.Elements) {
                        if ($e -is [System.Management.Automation.Language.VariableExpressionAst]) { Add-VariableBinding $e 'Unknown' $null }
                    }
                }
            }
            'ParameterAst' {
                $constraint = $node.Attributes | Where-Object { $_ -is [System.Management.Automation.Language.TypeConstraintAst] } | Select-Object -First 1
                if ($constraint) { Add-VariableBinding $node.Name 'Constraint' $constraint.TypeName }
                else { Add-VariableBinding $node.Name 'Unknown' $null }
            }
            'ForEachStatementAst' { Add-VariableBinding $node.Variable 'Unknown' $null }
            'ConvertExpressionAst' {
                # [ref]$x hands the variable to a method that may set it.
                if ($node.Type.TypeName.FullName -eq 'ref' -and $node.Child -is [System.Management.Automation.Language.VariableExpressionAst]) {
                    Add-VariableBinding $node.Child 'Unknown' $null
                }
            }
        }
    }
}

function Get-VariableType($variableAst) {
    $key = Get-VariableKey $variableAst
    if ($null -eq $key) { return $null }
    $scope = if ($key.ScriptScope) { $script:Walk.Root } else { Get-Scope $variableAst }
    $bindings = $script:Walk.Bindings
    if (-not ($bindings.ContainsKey($scope) -and $bindings[$scope].ContainsKey($key.Name))) { $scope = $script:Walk.Root }
    if (-not ($bindings.ContainsKey($scope) -and $bindings[$scope].ContainsKey($key.Name))) { return $null }
    $cacheKey = "$($scope.Extent.StartOffset):$($key.Name)"
    if ($script:Walk.Types.ContainsKey($cacheKey)) { return $script:Walk.Types[$cacheKey] }
    # A variable assigned from itself is unknown while it is being worked out.
    $script:Walk.Types[$cacheKey] = $null
    $type = Get-BindingsType $bindings[$scope][$key.Name]
    $script:Walk.Types[$cacheKey] = $type
    return $type
}

function Get-BindingsType($list) {
    $constraints = @($list | Where-Object { $_.Kind -eq 'Constraint' })
    if ($constraints.Count -gt 0) {
        $types = @($constraints | ForEach-Object { Resolve-TypeName $_.Ast })
        $names = @($types | ForEach-Object { if ($_ -is [string] -or $null -eq $_) { '?' } else { $_.AssemblyQualifiedName } } | Sort-Object -Unique)
        if ($names.Count -ne 1 -or $names[0] -eq '?') { return $null }
        return $types[0]
    }
    $found = $null
    foreach ($binding in $list) {
        if ($binding.Kind -ne 'Value') { return $null }
        $type = Get-AssignedType $binding.Ast
        if ($type -eq 'null') { continue }
        if ($null -eq $type -or $type -is [string]) { return $null }
        if ($null -ne $found -and $found.AssemblyQualifiedName -ne $type.AssemblyQualifiedName) { return $null }
        $found = $type
    }
    return $found
}

# The type an assignment's right side gives: 'null' for $null.
function Get-AssignedType($statement) {
    $element = $statement
    if ($statement -is [System.Management.Automation.Language.PipelineAst]) {
        if ($statement.PipelineElements.Count -ne 1) { return $null }
        $element = $statement.PipelineElements[0]
    }
    if ($element -is [System.Management.Automation.Language.CommandAst]) {
        $name = Resolve-CommandName $element.GetCommandName()
        if ($script:Walk.Functions.ContainsKey("$name")) { return Get-FunctionType $name }
        if ($name -ne 'New-Object') { return $null }
        $made = Get-NewObjectType $element
        if ($null -eq $made) { return $null }
        return $made.Type
    }
    if ($element -isnot [System.Management.Automation.Language.CommandExpressionAst]) { return $null }
    $expression = $element.Expression
    if ($expression -is [System.Management.Automation.Language.VariableExpressionAst] -and $expression.VariablePath.UserPath -eq 'null') { return 'null' }
    return Get-ExpressionType $expression
}

# What a function of the script gives: the type every return statement in it
# gives, when they agree.
function Get-FunctionType([string]$name) {
    $cacheKey = "function:$name"
    if ($script:Walk.Types.ContainsKey($cacheKey)) { return $script:Walk.Types[$cacheKey] }
    $script:Walk.Types[$cacheKey] = $null
    $definition = $script:Walk.Functions[$name]
    $returns = @($definition.Body.FindAll({ param($a) $a -is [System.Management.Automation.Language.ReturnStatementAst] }, $true) |
            Where-Object { (Get-Scope $_) -eq $definition })
    $found = $null
    foreach ($r in $returns) {
        $type = $null
        if ($r.Pipeline) { $type = Get-AssignedType $r.Pipeline }
        if ($null -eq $type -or $type -is [string] -or
            ($null -ne $found -and $found.AssemblyQualifiedName -ne $type.AssemblyQualifiedName)) { $found = $null; break }
        $found = $type
    }
    $script:Walk.Types[$cacheKey] = $found
    return $found
}

# Assemblies the script loads, and types it compiles itself.
function Register-ScriptTypes($nodes) {
    foreach ($command in $nodes) {
        if ($command -isnot [System.Management.Automation.Language.CommandAst] -or $command.GetCommandName() -ne 'Add-Type') { continue }
        $values = @{}
        $elements = $command.CommandElements
        for ($i = 1; $i -lt $elements.Count; $i++) {
            if ($elements[$i] -isnot [System.Management.Automation.Language.CommandParameterAst]) { continue }
            $value = Get-ParameterValue $command $i
            if ($value -is [System.Management.Automation.Language.StringConstantExpressionAst]) { $values[$elements[$i].ParameterName] = $value.Value }
        }
        if ($values.ContainsKey('AssemblyName')) { $script:Walk.Assemblies.Add($values.AssemblyName) }
        if ($values.ContainsKey('Name')) {
            $script:Walk.OwnTypes.Add(($(if ($values.Namespace) { "$($values.Namespace)." }) + $values.Name))
        }
        if ($values.ContainsKey('TypeDefinition')) {
            foreach ($m in [regex]::Matches($values.TypeDefinition, '\b(?:class|struct|enum|interface)\s+(\w+)')) {
                $script:Walk.OwnTypes.Add($m.Groups[1].Value)
                foreach ($n in [regex]::Matches($values.TypeDefinition, '\bnamespace\s+([\w.]+)')) {
                    $script:Walk.OwnTypes.Add("$($n.Groups[1].Value).$($m.Groups[1].Value)")
                }
            }
        }
    }
}

function Test-Enumerable($type) {
    if ($type.FullName -eq 'System.String') { return $false }
    if ($type.IsArray) { return $true }
    foreach ($i in $type.GetInterfaces()) { if ($i.FullName -eq 'System.Collections.IEnumerable') { return $true } }
    return $type.FullName -eq 'System.Collections.IEnumerable'
}

# A member of a receiver whose type is known must exist on .NET Framework 4.6.2
# and, when called, have an overload for that many arguments.
function Test-KnownMember($ast, $receiver) {
    $name = $ast.Member.Value
    $isCall = $ast -is [System.Management.Automation.Language.InvokeMemberExpressionAst]
    $static = [bool]$ast.Static
    $shown = if ($static) { "[$($receiver.FullName)]::$name" } else { "$($receiver.FullName).$name" }
    if ($receiver.FullName -eq 'System.Object') { return }
    $methods = Get-NetFxMethods $receiver $name $static
    if (-not $isCall) {
        if ($null -ne (Get-NetFxValueMember $receiver $name $static) -or $methods.Count -gt 0) { return }
    } elseif ($methods.Count -gt 0) {
        $count = 0
        if ($ast.Arguments) { $count = $ast.Arguments.Count }
        $fit = Select-Overloads $methods $count
        if ($fit.Count -eq 0) {
            New-Finding 'DotNetMember' $ast.Extent "$shown has no overload for $count arguments on .NET Framework 4.6.2"
        } else {
            Test-TextAsChars $ast $fit $shown
        }
        return
    }
    # PowerShell's own members, and member enumeration over a collection.
    if (-not $static -and ($script:Intrinsic -contains $name -or (Test-Enumerable $receiver))) { return }
    New-Finding 'DotNetMember' $ast.Extent "$shown does not exist on .NET Framework 4.6.2"
}

# A text of several characters where every fitting overload takes char[]:
# 5.1 hands over its characters one by one (.Split('ab') splits at a and at b),
# where .NET Core may have a string overload that takes the whole text.
function Test-TextAsChars($ast, $fit, [string]$shown) {
    for ($i = 0; $i -lt $ast.Arguments.Count; $i++) {
        $argument = $ast.Arguments[$i]
        if ($argument -isnot [System.Management.Automation.Language.StringConstantExpressionAst] -or $argument.Value.Length -lt 2) { continue }
        $chars = $true
        foreach ($m in $fit) {
            $parameters = $m.GetParameters()
            $p = $parameters[[Math]::Min($i, $parameters.Count - 1)]
            if ($p.ParameterType.FullName -ne 'System.Char[]') { $chars = $false }
        }
        if ($chars) {
            New-Finding 'TextAsChars' $argument.Extent "$shown takes char[] on .NET Framework 4.6.2: '$($argument.Value)' counts as separate characters"
        }
    }
}

function Test-MemberAst($ast) {
    if ($ast.NullConditional) {
        New-Finding 'NullConditional' $ast.Extent 'the ?. operator needs PowerShell 7'
    }
    $member = $ast.Member
    if ($member -isnot [System.Management.Automation.Language.StringConstantExpressionAst]) { return }
    $receiver = Get-ReceiverType $ast
    if ($receiver -is [string]) { return }
    if ($null -ne $receiver) { Test-KnownMember $ast $receiver; return }
    if ($ast.Static) { return }
    # A receiver of unknown type: only the name and count can tell.
    $memberName = $member.Value
    $argCount = 0
    $isCall = $ast -is [System.Management.Automation.Language.InvokeMemberExpressionAst]
    if ($isCall -and $ast.Arguments) { $argCount = $ast.Arguments.Count }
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
    $script:Walk = @{ Root = $ast; Assemblies = [System.Collections.Generic.List[string]]::new()
        OwnTypes = [System.Collections.Generic.List[string]]::new(); Bindings = @{}; Types = @{}; Functions = @{} }
    foreach ($f in $nodes) { if ($f -is [System.Management.Automation.Language.FunctionDefinitionAst]) { $script:Walk.Functions[$f.Name] = $f } }
    Register-ScriptTypes $nodes
    Register-Bindings $nodes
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
