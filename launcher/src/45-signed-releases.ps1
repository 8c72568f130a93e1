# ---------------------------------------------------------------------------
# Signed releases: with pinned keys, a manifest counts only when one of them
# signed its exact bytes, its serial is not below one already accepted from
# this host, and its expiry time (when it has one) is still ahead.
# ---------------------------------------------------------------------------

# A refused manifest leaves nothing to apply.
function Deny-Manifest([string]$message) {
    $script:Manifest = $null
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    throw $message
}

# The manifest and its signature, checked against the pinned keys before the
# manifest is parsed. They are two requests, so a publication between them
# pairs one manifest with another's signature: a mismatch asks once more for both.
function Read-SignedManifest($client, [System.Threading.CancellationTokenSource]$source, [string]$cancelText) {
    for ($attempt = 1; ; $attempt++) {
        $answer = Read-ManifestBytes $client $source $cancelText
        $signature = Read-Signature $client $source $cancelText
        if (Test-ManifestSignature $answer.Bytes $signature) { return $answer }
        if ($attempt -ge 2) {
            Deny-Manifest 'Patch manifest signature does not match this launcher''s keys; the update was refused and nothing was changed.'
        }
        Write-Log 'check: the manifest signature does not verify; fetching the manifest and its signature once more'
    }
}

# manifest.json.sig: a missing one is a refusal of its own, never an unsigned update.
function Read-Signature($client, [System.Threading.CancellationTokenSource]$source, [string]$cancelText) {
    $response = Send-Request $client ($script:ManifestUri + '.sig') @{ 'Cache-Control' = 'no-cache' } $source $script:ManifestSeconds `
        'The patch server did not answer within {0} seconds.' $cancelText -AnyStatus
    try {
        $status = [int]$response.StatusCode
        if ($status -eq 404 -or $status -eq 410) {
            Deny-Manifest 'Patch manifest is not signed; this launcher installs only signed updates. The update was refused and nothing was changed.'
        }
        [void]$response.EnsureSuccessStatusCode()
        return , (Read-Body $response $source $script:SignatureMaxBytes "Patch manifest signature is larger than $($script:SignatureMaxBytes) bytes." `
            "Patch manifest signature download stalled: no data received for $($script:ManifestSeconds) seconds." $cancelText)
    } finally {
        $response.Dispose()
    }
}

# Whether one of the pinned keys verifies $signature (RSASSA-PKCS1-v1_5,
# SHA-256) over $bytes.
function Test-ManifestSignature([byte[]]$bytes, [byte[]]$signature) {
    foreach ($key in $script:ManifestKeys) {
        $rsa = New-Rsa (ConvertFrom-PublicKeyDer ([Convert]::FromBase64String($key)))
        try {
            if ($rsa.VerifyData($bytes, $signature, [Security.Cryptography.HashAlgorithmName]::SHA256,
                    [Security.Cryptography.RSASignaturePadding]::Pkcs1)) { return $true }
        } finally {
            $rsa.Dispose()
        }
    }
    return $false
}

# The public key $parameters as an RSA to verify with. RSACng is the in-box
# RSA of .NET Framework 4.6 and later, named because [RSA]::Create() there
# gives the older CryptoAPI provider. The key goes to CNG as its own public
# key blob: RSACng.ImportParameters also asks CNG for the new key's export
# policy, which Wine's CNG does not know (0x80090027), so under Wine the
# launcher could not verify at all. Where CNG does not exist, the platform's
# own RSA.
function New-Rsa([System.Security.Cryptography.RSAParameters]$parameters) {
    try {
        $key = [System.Security.Cryptography.CngKey]::Import((ConvertTo-RsaPublicBlob $parameters),
            [System.Security.Cryptography.CngKeyBlobFormat]::GenericPublicBlob)
    } catch {
        $missing = $_.Exception -is [PlatformNotSupportedException] -or $_.Exception.InnerException -is [PlatformNotSupportedException]
        if (-not $missing) { throw }
        $rsa = [System.Security.Cryptography.RSA]::Create()
        $rsa.ImportParameters($parameters)
        return $rsa
    }
    try {
        # RSACng holds a key of its own (a duplicate handle).
        return New-Object System.Security.Cryptography.RSACng -ArgumentList $key
    } finally {
        $key.Dispose()
    }
}

# BCRYPT_RSAKEY_BLOB of a public key: magic "RSA1", the modulus' length in
# bits, the exponent's and the modulus' lengths in bytes, two zero prime
# lengths, then exponent and modulus, big-endian.
function ConvertTo-RsaPublicBlob([System.Security.Cryptography.RSAParameters]$parameters) {
    $exponent = $parameters.Exponent
    $modulus = $parameters.Modulus
    $blob = New-Object byte[] (24 + $exponent.Length + $modulus.Length)
    $header = [int[]](0x31415352, ($modulus.Length * 8), $exponent.Length, $modulus.Length, 0, 0)
    for ($i = 0; $i -lt $header.Length; $i++) { [BitConverter]::GetBytes($header[$i]).CopyTo($blob, 4 * $i) }
    $exponent.CopyTo($blob, 24)
    $modulus.CopyTo($blob, 24 + $exponent.Length)
    return , $blob
}

# The modulus and exponent of an RSA key from its DER SubjectPublicKeyInfo:
# SEQUENCE { SEQUENCE { OID rsaEncryption, NULL }, BIT STRING { SEQUENCE { INTEGER n, INTEGER e } } }.
# .NET Framework has no reader for this form.
function ConvertFrom-PublicKeyDer([byte[]]$der) {
    $outer = Read-DerItem $der 0 0x30
    $algorithm = Read-DerItem $der $outer.Start 0x30
    $oid = Read-DerItem $der $algorithm.Start 0x06
    # 1.2.840.113549.1.1.1, rsaEncryption
    if ([Convert]::ToBase64String($der, $oid.Start, $oid.End - $oid.Start) -cne 'KoZIhvcNAQEB') {
        throw 'A pinned manifest key is not an RSA public key.'
    }
    $bits = Read-DerItem $der $algorithm.End 0x03
    if ($bits.End -le $bits.Start -or $der[$bits.Start] -ne 0) { throw 'A pinned manifest key is not an RSA public key.' }
    $key = Read-DerItem $der ($bits.Start + 1) 0x30
    $modulus = Read-DerItem $der $key.Start 0x02
    $exponent = Read-DerItem $der $modulus.End 0x02
    $parameters = New-Object System.Security.Cryptography.RSAParameters
    $parameters.Modulus = Get-DerUnsigned $der $modulus
    $parameters.Exponent = Get-DerUnsigned $der $exponent
    return $parameters
}

# One DER item with tag $tag at $at: where its content starts and ends.
function Read-DerItem([byte[]]$der, [int]$at, [int]$tag) {
    if ($at + 2 -gt $der.Length -or $der[$at] -ne $tag) { throw 'A pinned manifest key is not an RSA public key.' }
    $length = [int]$der[$at + 1]
    $start = $at + 2
    if ($length -ge 0x80) {
        $count = $length - 0x80
        if ($count -lt 1 -or $count -gt 3 -or $start + $count -gt $der.Length) { throw 'A pinned manifest key is not an RSA public key.' }
        $length = 0
        for ($i = 0; $i -lt $count; $i++) { $length = $length * 256 + $der[$start + $i] }
        $start += $count
    }
    if ($start + $length -gt $der.Length) { throw 'A pinned manifest key is not an RSA public key.' }
    return @{ Start = $start; End = $start + $length }
}

# A DER INTEGER's content as the unsigned big-endian bytes RSAParameters takes.
function Get-DerUnsigned([byte[]]$der, $item) {
    $from = $item.Start
    while ($from -lt $item.End - 1 -and $der[$from] -eq 0) { $from++ }
    $bytes = New-Object byte[] ($item.End - $from)
    [Array]::Copy($der, $from, $bytes, 0, $bytes.Length)
    return , $bytes
}

# The release fields of a verified manifest: a whole-number serial not below
# the highest this PC accepted from this host, and an expiry time, when there
# is one, still ahead. Returns the serial and the record it was held against.
# The publisher's twin is check_release_fields with read_manifest
# (publisher/src/release.cpp, manifest.cpp); the signed rows of
# tests/manifest-cases.json hold both to one table.
function Assert-Release($document) {
    $serial = $document.serial
    if (-not (($serial -is [int] -or $serial -is [long]) -and $serial -ge 0 -and $serial -le $script:MaxSerial)) {
        Deny-Manifest 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
    }
    if ($null -ne $document.expires) {
        $expires = ConvertFrom-UtcTime $document.expires
        if ($null -eq $expires) {
            Deny-Manifest 'Patch manifest has no valid expiry time; the update was refused and nothing was changed.'
        }
        if ($expires -le [DateTime]::UtcNow) {
            $when = $expires.ToString('yyyy-MM-dd HH:mm:ss', [Globalization.CultureInfo]::InvariantCulture)
            Deny-Manifest "Patch manifest expired on $when UTC and the patch server has not published a newer one; the update was refused and nothing was changed."
        }
    }
    $record = Read-SerialRecord
    if ($record.ContainsKey($script:HostBase) -and $serial -lt $record[$script:HostBase]) {
        Deny-Manifest "Patch manifest is older than one this PC already accepted (serial $serial, accepted $($record[$script:HostBase])); the update was refused and nothing was changed."
    }
    return @{ Serial = [long]$serial; Record = $record }
}

# An RFC 3339 UTC time as manifests carry it (2027-03-01T00:00:00Z, a
# fraction of a second allowed), or $null. PowerShell 7 hands such a text
# over as a date already.
function ConvertFrom-UtcTime($value) {
    if ($value -is [DateTime]) {
        if ($value.Kind -eq [DateTimeKind]::Utc) { return $value }
        return $null
    }
    if ($value -isnot [string] -or $value -cnotmatch '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z\z') { return $null }
    $when = [DateTime]::MinValue
    $styles = [Globalization.DateTimeStyles]::AdjustToUniversal -bor [Globalization.DateTimeStyles]::AssumeUniversal
    if (-not [DateTime]::TryParse($value, [Globalization.CultureInfo]::InvariantCulture, $styles, [ref]$when)) { return $null }
    return $when
}

# The serials accepted so far, host by host, as a table; a missing or
# unreadable record is first use, logged.
function Read-SerialRecord {
    $record = @{}
    if (-not [IO.File]::Exists($script:SerialFile)) {
        Write-Log 'serial: no accepted release on record (first use)'
        return $record
    }
    try {
        $data = ConvertFrom-JsonObject ([IO.File]::ReadAllText($script:SerialFile))
        if ($null -eq $data) { throw 'The record is not a JSON object.' }
        foreach ($entry in $data.PSObject.Properties) {
            if (($entry.Value -is [int] -or $entry.Value -is [long]) -and $entry.Value -ge 0 -and $entry.Value -le $script:MaxSerial) {
                $record[$entry.Name] = [long]$entry.Value
            }
        }
    } catch {
        Write-Log "serial: the record of accepted releases cannot be read, taken as first use: $(Format-Failure $_)"
        return @{}
    }
    if (-not $record.ContainsKey($script:HostBase)) { Write-Log "serial: no accepted release on record for $($script:HostBase) (first use)" }
    return $record
}

# Records the release's serial as accepted from this host when it is higher
# than the record (Assert-Release's result).
function Save-AcceptedSerial($release) {
    $serial = $release.Serial
    $record = $release.Record
    if ($record.ContainsKey($script:HostBase) -and $record[$script:HostBase] -ge $serial) { return }
    $record[$script:HostBase] = $serial
    if (-not [IO.Directory]::Exists($script:ConfigDir)) { [void][IO.Directory]::CreateDirectory($script:ConfigDir) }
    $lines = foreach ($name in ($record.Keys | Sort-Object)) { "    $(ConvertTo-Json -InputObject ([string]$name) -Compress):  $($record[$name])" }
    Write-FileSwapped $script:SerialFile ("{`r`n" + ($lines -join ",`r`n") + "`r`n}`r`n")
    Write-Log "serial: accepted $serial from $($script:HostBase)"
}

# The store names a blob by its content's digest: 64 lower-case hex digits of
# the entry's sha256 and ".bin" (\z, not $: a line end after it is no name).
function Test-ContentAddress([string]$blob, [string]$sha) {
    return ($blob -cmatch '^[a-f0-9]{64}\.bin\z' -and $blob.Substring(0, 64) -ceq $sha)
}

# The publisher reads a manifest by the same rule, only stricter about the
# forms it writes (read_manifest in publisher/src/manifest.cpp);
# tests/manifest-cases.json holds both to one table.
function Check-Updates {
    $root = Root-Path
    Save-Settings
    Set-Status 'Connecting to Hollowmere patch server...'
    $document = Read-Manifest $script:CheckCanceled
    $release = $null
    if ($script:ManifestKeys.Count -gt 0) { $release = Assert-Release $document }
    $files = $document.files
    if ([int]$document.schema -ne 1 -or -not $document.version -or
        ($files -is [array] -and $files.Count -gt $script:MaxEntries)) {
        throw 'Patch manifest format is not supported.'
    }
    if ($null -ne $release) { Save-AcceptedSerial $release }
    $script:Manifest = $document
    $script:PlanRoot = $root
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
    $lblVersion.Text = "GAME PATCH: $($document.version)    |    FILES TO UPDATE: $($script:Planned.Count)"
    $plannedBytes = [long]0
    foreach ($entry in $script:Planned) { $plannedBytes += $entry.size }
    Write-Log "check: manifest $($document.version), $($files.Count) entries, $($script:Planned.Count) planned, $plannedBytes bytes planned"
    $progress.Value = 0
    if ($script:Planned.Count -eq 0) {
        Set-Status "VESK client is up to date for published patch $($document.version)."
    } else {
        Set-Status "$($script:Planned.Count) file(s) require update or repair. Click APPLY UPDATES."
    }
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

