# One fresh PowerShell's cost of declaring DPI awareness one way: the
# launcher's own Enable-DpiAwareness (Reflection.Emit, read from the script)
# or the same P/Invoke through Add-Type -MemberDefinition (the C# compiler).
# Prints "ms=<milliseconds>". What is measured is the definition, the part
# that differs; the call itself (microseconds on Windows) is left out, as off
# Windows there is no user32 and the loader's search for it would be timed
# instead. See bench/dpi-bench.sh.
param([Parameter(Mandatory)][ValidateSet('Emit', 'AddType')][string]$Way, [Parameter(Mandatory)][string]$Launcher)
$ErrorActionPreference = 'Stop'
# The launcher has used New-Object (and so loaded its module) long before its
# window: the first use in a fresh PowerShell costs a second of its own.
$null = New-Object System.Object
function Write-Log([string]$text) { }
function Format-Failure($record) { "$record" }
if ($Way -eq 'Emit') {
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($Launcher, [ref]$null, [ref]$null)
    $definition = $ast.Find({ param($a) $a -is [System.Management.Automation.Language.FunctionDefinitionAst] -and $a.Name -eq 'Enable-DpiAwareness' }, $true)
    if (-not $definition) { throw "no Enable-DpiAwareness in $Launcher" }
    # The platform test would skip the work here.
    $text = $definition.Extent.Text -replace '(?m)^\s*if \(\[Environment\]::OSVersion\.Platform -ne \[PlatformID\]::Win32NT\) \{ return \}\r?$', ''
    $text = $text.Replace('[void]$type.CreateType()::SetProcessDPIAware()', '[void]$type.CreateType()')
    if ($text -match 'SetProcessDPIAware\(\)') { throw 'The call in Enable-DpiAwareness has changed; update this bench.' }
    . ([scriptblock]::Create($text))
    $clock = [Diagnostics.Stopwatch]::StartNew()
    Enable-DpiAwareness
} else {
    $clock = [Diagnostics.Stopwatch]::StartNew()
    Add-Type -Namespace Hollowmere -Name DpiByCompiler -MemberDefinition '[DllImport("user32.dll")] public static extern bool SetProcessDPIAware();'
}
$clock.Stop()
"ms=$($clock.Elapsed.TotalMilliseconds.ToString('0.0', [Globalization.CultureInfo]::InvariantCulture))"
