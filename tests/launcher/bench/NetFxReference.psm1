# What .NET Framework 4.6.2 offers, read from Microsoft's reference assemblies
# for it (the lowest framework a supported Windows 10 ships) with
# System.Reflection.MetadataLoadContext, both from NuGet (scripts/netfx-path
# finds them). Compat.psm1 asks it about every type and member the launcher
# names; the tests run on .NET 10, which has many members .NET Framework lacks.

$script:Repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..', '..'))
$located = @(& bash ([IO.Path]::Combine($script:Repo, 'scripts', 'netfx-path')))
if ($LASTEXITCODE -ne 0 -or $located.Count -ne 2) { throw 'The .NET Framework reference assemblies are missing; run scripts/setup-test.' }
$script:ReferenceFolder = $located[0]
Add-Type -Path $located[1]

# What powershell.exe 5.1 has loaded before a script runs; a script adds more
# with Add-Type -AssemblyName.
$script:HostAssemblies = @('mscorlib', 'System', 'System.Core', 'System.Xml', 'System.Numerics',
    'System.Configuration', 'System.Management', 'System.DirectoryServices', 'Microsoft.CSharp')

$paths = [IO.Directory]::GetFiles($script:ReferenceFolder, '*.dll') + [IO.Directory]::GetFiles([IO.Path]::Combine($script:ReferenceFolder, 'Facades'), '*.dll')
$script:Context = [System.Reflection.MetadataLoadContext]::new([System.Reflection.PathAssemblyResolver]::new([string[]]$paths), 'mscorlib')
# Lower-case full name to type, per assembly; the reader matches case exactly
# and PowerShell does not.
$script:TypeIndex = @{}

function Get-AssemblyTypes([string]$name) {
    if (-not $script:TypeIndex.ContainsKey($name)) {
        $index = @{}
        $file = [IO.Path]::Combine($script:ReferenceFolder, "$name.dll")
        if ([IO.File]::Exists($file)) {
            foreach ($t in $script:Context.LoadFromAssemblyPath($file).GetExportedTypes()) {
                $index[$t.FullName.ToLowerInvariant()] = $t
            }
        }
        $script:TypeIndex[$name] = $index
    }
    return $script:TypeIndex[$name]
}

<#
.SYNOPSIS
The .NET Framework 4.6.2 type of a full name ("System.IO.File", "System.Collections.Generic.List`1")
among the host's assemblies and $Assemblies, as PowerShell looks it up: any letter case, with or
without the leading "System."; $null when none has it.
#>
function Find-NetFxType([string]$Name, [string[]]$Assemblies = @()) {
    $key = $Name.ToLowerInvariant()
    foreach ($assembly in $script:HostAssemblies + $Assemblies) {
        $index = Get-AssemblyTypes $assembly
        if ($index.ContainsKey($key)) { return $index[$key] }
        if ($index.ContainsKey("system.$key")) { return $index["system.$key"] }
    }
    return $null
}

function Get-NetFxObjectType { Find-NetFxType 'System.Object' }

# A type and everything it inherits: base classes, or for an interface the
# interfaces it extends and Object, where PowerShell finds members too.
function Get-TypeLineage($type) {
    $lineage = [System.Collections.Generic.List[object]]::new()
    if ($type.IsInterface) {
        $lineage.Add($type)
        foreach ($i in $type.GetInterfaces()) { $lineage.Add($i) }
        $lineage.Add((Get-NetFxObjectType))
    } else {
        for ($t = $type; $null -ne $t; $t = $t.BaseType) { $lineage.Add($t) }
    }
    return , $lineage
}

$script:Flags = [System.Reflection.BindingFlags]'Public, DeclaredOnly'

<#
.SYNOPSIS
The public methods named $Name (any case) that $Type has, static or instance; "new" asks for the
constructors.
#>
function Get-NetFxMethods($Type, [string]$Name, [bool]$Static) {
    if ($Name -eq 'new' -and $Static) {
        return , @($Type.GetConstructors() | Where-Object { $_.IsPublic })
    }
    $scope = if ($Static) { [System.Reflection.BindingFlags]::Static } else { [System.Reflection.BindingFlags]::Instance }
    $found = foreach ($t in (Get-TypeLineage $Type)) {
        foreach ($m in $t.GetMethods($script:Flags -bor $scope)) {
            if ($m.Name -eq $Name) { $m }
        }
    }
    return , @($found)
}

<#
.SYNOPSIS
The public property, field or event named $Name (any case) that $Type has, static or instance;
$null when it has none.
#>
function Get-NetFxValueMember($Type, [string]$Name, [bool]$Static) {
    $scope = if ($Static) { [System.Reflection.BindingFlags]::Static } else { [System.Reflection.BindingFlags]::Instance }
    foreach ($t in (Get-TypeLineage $Type)) {
        foreach ($m in $t.GetMembers($script:Flags -bor $scope)) {
            if ($m.MemberType -in 'Property', 'Field', 'Event' -and $m.Name -eq $Name) { return $m }
        }
    }
    return $null
}

function Test-ParamArray($parameter) {
    foreach ($a in $parameter.CustomAttributes) {
        if ($a.AttributeType.FullName -eq 'System.ParamArrayAttribute') { return $true }
    }
    return $false
}

<#
.SYNOPSIS
The overloads among $Methods that PowerShell's binder can call with $Count arguments: every
parameter without a default given, none too many unless the last is a params array.
#>
function Select-Overloads([object[]]$Methods, [int]$Count) {
    $fit = foreach ($m in $Methods) {
        $parameters = $m.GetParameters()
        $required = @($parameters | Where-Object { -not $_.IsOptional -and -not (Test-ParamArray $_) }).Count
        $spread = $parameters.Count -gt 0 -and (Test-ParamArray $parameters[$parameters.Count - 1])
        if ($Count -ge $required -and ($Count -le $parameters.Count -or $spread)) { $m }
    }
    return , @($fit)
}

<#
.SYNOPSIS
The type a member gives: a property's or field's type, or the return type that all $Methods
share; $null when they differ or give nothing.
#>
function Get-NetFxResultType([object[]]$Methods, $ValueMember) {
    if ($ValueMember) {
        if ($ValueMember.MemberType -eq 'Property') { return $ValueMember.PropertyType }
        if ($ValueMember.MemberType -eq 'Field') { return $ValueMember.FieldType }
        return $null
    }
    $types = @($Methods | ForEach-Object {
            if ($_ -is [System.Reflection.ConstructorInfo]) { $_.DeclaringType } else { $_.ReturnType }
        } | Sort-Object -Property AssemblyQualifiedName -Unique)
    if ($types.Count -ne 1 -or $types[0].FullName -eq 'System.Void') { return $null }
    return $types[0]
}

Export-ModuleMember -Function Find-NetFxType, Get-NetFxObjectType, Get-NetFxMethods, Get-NetFxValueMember,
    Select-Overloads, Get-NetFxResultType, Test-ParamArray
