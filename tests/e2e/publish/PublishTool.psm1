# The operator's side of the end-to-end tests (pwsh 7 on Linux).
#
#   Get-PublisherPath                     -> the hollowmere-publish executable
#   Invoke-Program -File F [-Arguments A] [-Environment E] [-TimeoutSeconds N]
#                                         -> ExitCode, StdOut, StdErr of one run
#   Invoke-Publisher ARG...               -> the same for hollowmere-publish
#   Write-GameFiles -Root DIR -Files MAP  -> writes MAP (relative path -> byte[]) below DIR
#   Get-TreeDigests -Root DIR [-Skip N]   -> sorted map: relative path ('/') -> SHA-256
#   Get-Sha256Hex -LiteralPath FILE | -Bytes B -> lower-case digest (from
#                                            tests/launcher/fixtures/PatchFixtures.ps1)
#
# HOLLOWMERE_PUBLISH points the tests at another build of the tool.

Set-StrictMode -Version 3.0

$script:RepoRoot = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..', '..'))

. ([IO.Path]::Combine($script:RepoRoot, 'tests', 'launcher', 'fixtures', 'PatchFixtures.ps1'))

function Get-PublisherPath {
    [OutputType([string])]
    param()
    $exe = if ($env:HOLLOWMERE_PUBLISH) { [IO.Path]::GetFullPath($env:HOLLOWMERE_PUBLISH) }
        else { [IO.Path]::Combine($script:RepoRoot, 'build', 'native', 'publisher', 'hollowmere-publish') }
    if (-not [IO.File]::Exists($exe)) {
        throw "hollowmere-publish is not built at $exe; run scripts/build (or cmake --preset native && cmake --build --preset native)."
    }
    $exe
}

function Invoke-Program {
    <#
    .SYNOPSIS
    Runs FILE with the given arguments (passed as they are, no shell in
    between) and extra environment values; returns ExitCode, StdOut and
    StdErr. Kills it and throws when it has not finished in -TimeoutSeconds.
    #>
    param(
        [Parameter(Mandatory)][string]$File,
        [string[]]$Arguments = @(),
        [Collections.IDictionary]$Environment = @{},
        [int]$TimeoutSeconds = 60,
        [string]$What = $File
    )
    $psi = [Diagnostics.ProcessStartInfo]::new($File)
    foreach ($a in $Arguments) { $psi.ArgumentList.Add($a) }
    foreach ($k in $Environment.Keys) { $psi.Environment[$k] = $Environment[$k] }
    $psi.UseShellExecute = $false
    $psi.RedirectStandardOutput = $true
    $psi.RedirectStandardError = $true
    $psi.StandardOutputEncoding = [Text.UTF8Encoding]::new($false)
    $psi.StandardErrorEncoding = [Text.UTF8Encoding]::new($false)
    $proc = [Diagnostics.Process]::Start($psi)
    try {
        # Both pipes at once: a full stderr pipe must not block the program while stdout is read.
        $out = $proc.StandardOutput.ReadToEndAsync()
        $err = $proc.StandardError.ReadToEndAsync()
        if (-not $proc.WaitForExit($TimeoutSeconds * 1000)) {
            $proc.Kill($true)
            throw "$What did not finish within $TimeoutSeconds s"
        }
        [pscustomobject]@{
            ExitCode = $proc.ExitCode
            StdOut   = $out.GetAwaiter().GetResult()
            StdErr   = $err.GetAwaiter().GetResult()
        }
    } finally {
        $proc.Dispose()
    }
}

function Invoke-Publisher {
    <#
    .SYNOPSIS
    Runs hollowmere-publish with the given arguments (passed as they are, no
    shell in between); returns ExitCode, StdOut and StdErr.
    #>
    param([Parameter(Mandatory, ValueFromRemainingArguments)][string[]]$Arguments)
    Invoke-Program -File (Get-PublisherPath) -Arguments $Arguments -What "hollowmere-publish $($Arguments -join ' ')"
}

function Write-GameFiles {
    param(
        [Parameter(Mandatory)][string]$Root,
        [Parameter(Mandatory)][Collections.IDictionary]$Files
    )
    foreach ($rel in $Files.Keys) {
        $file = [IO.Path]::Combine($Root, $rel)
        [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
        [IO.File]::WriteAllBytes($file, [byte[]]$Files[$rel])
    }
}

function Get-TreeDigests {
    <#
    .SYNOPSIS
    Every file below ROOT (top-level entries named in -Skip left out) as an
    ordinal-sorted map from its relative '/' path to its SHA-256. Folders
    without files do not show.
    #>
    param([Parameter(Mandatory)][string]$Root, [string[]]$Skip = @())
    $top = [IO.Path]::GetFullPath($Root).TrimEnd('/') + '/'
    $map = [Collections.Generic.SortedDictionary[string, string]]::new([StringComparer]::Ordinal)
    foreach ($file in [IO.Directory]::EnumerateFiles($top, '*', [IO.SearchOption]::AllDirectories)) {
        $rel = $file.Substring($top.Length)
        if ($rel.Split('/')[0] -in $Skip) { continue }
        $map[$rel] = Get-Sha256Hex -LiteralPath $file
    }
    $map
}

Export-ModuleMember -Function Get-PublisherPath, Invoke-Program, Invoke-Publisher, Write-GameFiles, Get-Sha256Hex, Get-TreeDigests
