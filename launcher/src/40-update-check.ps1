# ---------------------------------------------------------------------------
# Update check (launcher/src/40-update-check.ps1)
# ---------------------------------------------------------------------------

# The manifest's bytes and the charset its content type names ('' for none).
function Read-ManifestBytes($client, [System.Threading.CancellationTokenSource]$source, [string]$cancelText) {
    $response = Send-Request $client $script:ManifestUri @{ 'Cache-Control' = 'no-cache' } $source $script:ManifestSeconds `
        'The patch server did not answer within {0} seconds.' $cancelText
    try {
        $contentType = ''
        $values = $null
        if ($response.Content.Headers.TryGetValues('Content-Type', [ref]$values)) { $contentType = $values -join ',' }
        $bytes = Read-Body $response $source $script:ManifestMaxBytes "Patch manifest is larger than $($script:ManifestMaxBytes) bytes." `
            "Patch manifest download stalled: no data received for $($script:ManifestSeconds) seconds." $cancelText
        return @{ Bytes = $bytes; ContentType = $contentType }
    } finally {
        $response.Dispose()
    }
}

function Read-Manifest([string]$cancelText) {
    $client = New-HttpClient
    $source = New-Object System.Threading.CancellationTokenSource
    try {
        if ($script:ManifestKeys.Count -gt 0) {
            $answer = Read-SignedManifest $client $source $cancelText
        } else {
            $answer = Read-ManifestBytes $client $source $cancelText
        }
    } finally {
        $source.Cancel()
        $source.Dispose()
        $client.Dispose()
    }
    # Decode by the named charset, ISO-8859-1 when none is named.
    $encoding = [Text.Encoding]::GetEncoding(28591)
    if ($answer.ContentType -match 'charset\s*=\s*"?([^";,\s]+)') {
        $encoding = [Text.Encoding]::GetEncoding($Matches[1])
    }
    $text = $encoding.GetString($answer.Bytes).TrimStart([char]0xFEFF)
    if ($script:ManifestKeys.Count -gt 0) { Assert-StrictManifest $text }
    # A body that is not JSON is no document at all; the format test refuses it.
    try { $document = ConvertFrom-JsonObject $text } catch { $document = $null }
    if ($null -eq $document) { $document = New-Object PSObject }
    # Sha256: of a signed manifest's bytes, recorded with its serial.
    return @{ Document = $document; Sha256 = $answer.Sha256 }
}

# The store names a blob by its content's digest: 64 lower-case hex digits of
# the entry's sha256 and ".bin" (\z, not $: a line end after it is no name).
function Test-ContentAddress([string]$blob, [string]$sha) {
    return ($blob -cmatch '^[a-f0-9]{64}\.bin\z' -and $blob.Substring(0, 64) -ceq $sha)
}

# The publisher reads a manifest by the same rule, only stricter about the
# forms it writes (read_manifest in publisher/src/manifest.cpp);
# tests/manifest-cases.json holds both to one table.
# A launcher with keys reads and verifies the manifest and follows its
# launcher member before it looks at the game folder, so that it can replace
# itself with no folder chosen (47-launcher-update.ps1).
function Check-Updates {
    $signed = $script:ManifestKeys.Count -gt 0
    $script:LauncherNote = ''
    if (-not $signed) { $root = Open-CheckFolder }
    Set-Status 'Connecting to Hollowmere patch server...'
    $manifest = Read-Manifest $script:CheckCanceled
    $document = $manifest.Document
    if (-not $signed) {
        [void](Step-LauncherUpdate $document)
        Check-Manifest $document $root $null
        return
    }
    # A signed release counts whole or not at all: a check that stops
    # anywhere leaves no plan, and its serial is recorded only once every
    # element passed.
    try {
        $release = Assert-Release $document $manifest.Sha256
        if (Step-LauncherUpdate $document) { return }
        $root = Open-CheckFolder
        Check-Manifest $document $root $release
    } catch {
        $refusal = $_
        Drop-Plan
        throw $refusal
    }
}

# The manifest's format and elements, the plan for $root and the status
# line; a signed release ($release, from Assert-Release) is recorded once
# every element passed.
function Check-Manifest($document, [string]$root, $release) {
    $files = $document.files
    if ([int]$document.schema -ne 1 -or -not $document.version -or
        ($files -is [array] -and $files.Count -gt $script:MaxEntries)) {
        throw 'Patch manifest format is not supported.'
    }
    $script:Manifest = $document
    $script:PlanRoot = $root
    $script:PlanWhole = $false
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    if ($null -eq $files) { $files = @($null) } elseif ($files -isnot [array]) { $files = @($files) }
    # Files are hashed several at a time on the thread pool; an element waits
    # in Open until its verdict is known, so that the plan, the bar and the
    # status line follow the manifest's order. Done of Total elements are
    # counted; the bar moves at most once per mille.
    $barStep = [Math]::Max(1.0, $files.Count / 1000.0)
    $check = @{ Root = $root; Open = New-Object 'System.Collections.Generic.Queue[object]'
        Seen = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
        Folders = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal)
        Hashers = New-Object 'System.Collections.Generic.Stack[object]'
        Done = 0; Total = $files.Count; BarStep = $barStep; NextBar = $barStep }
    try {
        # A slice of elements a call: a PowerShell call costs more than most
        # of the steps for one element.
        for ($from = 0; $from -lt $files.Count; $from += $script:CheckSlice) {
            Check-Elements $check $files $from ([Math]::Min($files.Count, $from + $script:CheckSlice))
        }
        Count-Checked $check -Drain
    } finally {
        foreach ($item in $check.Open) { if ($null -ne $item.Hash) { Close-Hash $item.Hash } }
        foreach ($hasher in $check.Hashers) { $hasher.Dispose() }
    }
    $script:PlanWhole = $true
    if ($null -ne $release) { Save-AcceptedSerial $release }
    Move-ClientLast $script:Planned
    $lblVersion.Text = "GAME PATCH: $($document.version)    |    FILES TO UPDATE: $($script:Planned.Count)"
    $plannedBytes = [long]0
    foreach ($entry in $script:Planned) { $plannedBytes += $entry.size }
    Write-Log "check: manifest $($document.version), $($files.Count) entries, $($script:Planned.Count) planned, $plannedBytes bytes planned"
    $progress.Value = 0
    if ($script:Installing) {
        Show-InstallPlan $document $root
    } elseif ($script:Planned.Count -eq 0) {
        Set-Status "VESK client is up to date for published patch $($document.version)."
    } else {
        Set-Status "$($script:Planned.Count) file(s) require update or repair. Click APPLY UPDATES."
    }
    if ($script:LauncherNote) { Set-Status "$($lblStatus.Text) $($script:LauncherNote)" }
    $btnUpdate.Enabled = ($script:Planned.Count -gt 0)
}

# Elements $from to $to - 1 of the manifest, each refused, planned at once
# (no file, or one of another length) or hashed on the thread pool, and then
# counted by Count-Checked. A refused element ends the check once every open
# element before it is counted, as if it had been checked alone. The steps
# of an element stay inline, and a call takes a slice of them: a PowerShell
# call costs more than most steps. The calls left per element cost nothing
# measurable beside the hashing: CHECK of 10,000 files (2 GiB, all up to
# date) took 16.6 s and 17.8 s with the count and the hash's finish inline,
# 17.6 s and 13.4 s calling Count-Checked, Complete-Hash and Close-Hash
# (bench/launcher-bench.sh, best of three, two runs on a loaded machine).
function Check-Elements($check, $files, [int]$from, [int]$to) {
    for ($k = $from; $k -lt $to; $k++) {
        # A check changes nothing, so a close request may stop it anywhere.
        if ($script:Cancel) { throw $script:CheckCanceled }
        $element = $files[$k]
        try {
            $relative = ''
            if ($element -is [System.Management.Automation.PSCustomObject]) { $relative = [string]$element.path }
            $target = Safe-Entry $relative $check.Root $check.Folders
            $path = $relative.Replace('\', '/')
            if (-not $check.Seen.Add($path)) { throw "Duplicate patch path: $relative" }
            $sha = ([string]$element.sha256).ToLowerInvariant()
            $size = [long]$element.size
            $blob = [string]$element.blob
            if ($sha -cnotmatch '^[a-f0-9]{64}\z' -or -not (Test-ContentAddress $blob $sha) -or $size -lt 0 -or $size -gt $script:MaxFileBytes) {
                throw "Invalid patch metadata: $relative"
            }
            $hash = $null
            $file = [System.IO.FileInfo]::new($target)
            # A length mismatch decides without reading the file.
            if ($file.Exists -and $file.Length -eq $size) { $hash = Start-Hash $target $false $check.Hashers }
            # The plan's entry is made only for an element that needs work.
            $check.Open.Enqueue(@{ Path = $path; Target = $target; Size = $size; Sha = $sha; Blob = $blob; Hash = $hash; Needs = $null -eq $hash })
        } catch {
            $refusal = $_
            Count-Checked $check -Drain
            throw $refusal
        }
        Count-Checked $check
    }
}

# Counts the open elements whose verdict is known, in manifest order: plans
# each that needs work, moves the bar and, every tenth, the status line.
# Stops at an element whose hash still runs while fewer than HashesAtOnce are
# open; with -Drain it waits for every hash instead.
function Count-Checked($check, [switch]$Drain) {
    $open = $check.Open
    while ($open.Count -gt 0) {
        # A close request stops the count at the next element.
        if ($script:Cancel) { throw $script:CheckCanceled }
        $item = $open.Peek()
        $hash = $item.Hash
        if ($null -ne $hash) {
            if (-not $hash.Copy.IsCompleted) {
                if (-not $Drain -and $open.Count -lt $script:HashesAtOnce) { return }
                Wait-Task $hash.Copy ([double]::PositiveInfinity) '' $script:CheckCanceled
            }
            $item.Hash = $null
            try { $item.Needs = (Complete-Hash $hash) -ne $item.Sha } finally { Close-Hash $hash }
        }
        [void]$open.Dequeue()
        if ($item.Needs) {
            # target: where this check found the file. APPLY finds each target
            # again in the folder the box holds then; the plan keeps this one
            # as the record of what was checked.
            $script:Planned.Add([pscustomobject]@{ path = $item.Path; target = $item.Target; size = $item.Size; sha256 = $item.Sha; blob = $item.Blob })
        }
        $check.Done++
        if ($check.Done -ge $check.NextBar -or $check.Done -eq $check.Total) {
            Set-Progress $check.Done $check.Total
            $check.NextBar += $check.BarStep
        }
        if ($check.Done % 10 -eq 0) { Set-Status "Checking files: $($check.Done) / $($check.Total)" }
    }
}

