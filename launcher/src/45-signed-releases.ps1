# ---------------------------------------------------------------------------
# Signed releases (launcher/src/45-signed-releases.ps1)
# With pinned keys, a manifest counts only when one of them signed its exact
# bytes, its serial is not below one already accepted from this host, and its
# expiry time (when it has one) is still ahead.
# ---------------------------------------------------------------------------

# The fingerprint (Get-KeyFingerprint) of the pinned key that verified the
# manifest in hand: its serial is judged against that key's record.
$script:ManifestSigner = $null

# A refused manifest leaves nothing to apply.
function Deny-Manifest([string]$message) {
    Drop-Plan
    throw $message
}

function Drop-Plan {
    $script:Manifest = $null
    $script:PlanWhole = $false
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
}

# The manifest and its signature, checked against the pinned keys before the
# manifest is parsed. They are two requests, so a publication between them
# pairs one manifest with another's signature: a mismatch asks once more for both.
function Read-SignedManifest($client, [System.Threading.CancellationTokenSource]$source, [string]$cancelText) {
    for ($attempt = 1; ; $attempt++) {
        $answer = Read-ManifestBytes $client $source $cancelText
        $signature = Read-Signature $client $source $cancelText
        $key = Find-SigningKey $answer.Bytes $signature
        if ($null -ne $key) {
            $script:ManifestSigner = Get-KeyFingerprint $key
            $sha = [Security.Cryptography.SHA256]::Create()
            try { $answer.Sha256 = [BitConverter]::ToString($sha.ComputeHash($answer.Bytes)).Replace('-', '').ToLowerInvariant() } finally { $sha.Dispose() }
            return $answer
        }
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
    return $null -ne (Find-SigningKey $bytes $signature)
}

# The pinned key that verifies $signature over $bytes, or $null.
function Find-SigningKey([byte[]]$bytes, [byte[]]$signature) {
    foreach ($key in $script:ManifestKeys) {
        $rsa = New-Rsa (ConvertFrom-PublicKeyDer ([Convert]::FromBase64String($key)))
        try {
            if ($rsa.VerifyData($bytes, $signature, [Security.Cryptography.HashAlgorithmName]::SHA256,
                    [Security.Cryptography.RSASignaturePadding]::Pkcs1)) { return $key }
        } finally {
            $rsa.Dispose()
        }
    }
    return $null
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

# A signed manifest's text, read by one strict rule before a parser sees it:
# Windows PowerShell's reader and PowerShell 7's each take some texts that
# are no JSON, and read some in their own way (a member given twice, 010,
# a comment, a date in a text), so one signed text could be two manifests,
# and not the one the publisher checked. Refused as the publisher refuses
# them: outside texts, anything but JSON's own literals and punctuation (a
# comment, 010, NaN, a quote of another kind) and an empty list item; one
# member name twice in an object at any depth (in any letter case, escapes
# read); nesting deeper than the publisher reads; and a serial or an expiry
# time in any form but the one the publisher writes. Regular expressions do
# the work, a few passes over the text, since a loop here over 10,000
# entries would cost seconds; what is no JSON at all is left to the parser.
function Assert-StrictManifest([string]$text) {
    $bare = [regex]::Replace($text, $script:JsonText, '""')
    if ([regex]::Replace($bare, $script:JsonTokens, '').Length -gt 0 -or [regex]::IsMatch($bare, '[{\[,][ \t\r\n]*,|,[ \t\r\n]*[}\]]')) {
        Deny-Manifest 'Patch manifest format is not supported.'
    }
    # The member names with their colons, the punctuation and literals, and
    # of the other texts only those in the form of an expiry time.
    $keep = "(?<n>$($script:JsonText))(?=[ \t\r\n]*:)|(?<t>`"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z`")|$($script:JsonText)"
    $skeleton = [regex]::Replace($text, $keep, '${n}${t}')
    # A name with an escape or a bracket is written the one way of its
    # characters (rare: the publisher writes neither).
    if ($skeleton.IndexOf([char]'\') -ge 0 -or
        [regex]::Replace($skeleton, '[^{}\[\]]+', '') -cne [regex]::Replace($bare, '[^{}\[\]]+', '')) {
        $skeleton = [regex]::Replace($text, $keep, [Text.RegularExpressions.MatchEvaluator] { param($m) ConvertTo-PlainName $m })
    }
    $caseless = [Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant'
    # Each pass looks at the innermost objects, then puts 0 for every
    # innermost object and list, until the document's own object is left.
    for ($depth = 1; ; $depth++) {
        if ([regex]::IsMatch($skeleton, '[{,][ \t\r\n]*("[^"]*")[ \t\r\n]*:(?:[^{}\[\],]*,)*?[ \t\r\n]*\1[ \t\r\n]*:', $caseless)) {
            Deny-Manifest 'Patch manifest format is not supported.'
        }
        $top = [regex]::Match($skeleton, '^[ \t\r\n]*\{([^{}\[\]]*)\}[ \t\r\n]*\z')
        if ($top.Success) { Assert-ReleaseForms $top.Groups[1].Value; return }
        if ($depth -ge $script:MaxJsonDepth) { Deny-Manifest 'Patch manifest format is not supported.' }
        $inner = [regex]::Replace($skeleton, '\{[^{}\[\]]*\}|\[[^{}\[\]]*\]', '0')
        # No object at the top, or brackets that do not pair: no manifest.
        if ($inner.Length -eq $skeleton.Length) { return }
        $skeleton = $inner
    }
}

# A member name as its characters, with " \ and brackets as \u escapes; an
# expiry-time text as it is; any other text dropped.
function ConvertTo-PlainName([Text.RegularExpressions.Match]$m) {
    if (-not $m.Groups['n'].Success) { return $m.Groups['t'].Value }
    $inner = $m.Value.Substring(1, $m.Value.Length - 2)
    # An escape JSON does not know: the parser refuses the text.
    try { $name = [regex]::Unescape($inner) } catch { return $m.Value }
    $plain = New-Object Text.StringBuilder
    foreach ($c in $name.ToCharArray()) {
        if ('"\{}[]'.IndexOf($c) -ge 0 -or [int]$c -lt 0x20) { [void]$plain.AppendFormat('\u{0:x4}', [int]$c) } else { [void]$plain.Append($c) }
    }
    return '"' + $plain.ToString() + '"'
}

# The top-level members of a signed manifest (as Assert-StrictManifest leaves
# them): serial as digits alone (not 010, -0, 7.0 or 7e0), and expires, when
# given, as an RFC 3339 UTC time with an hour up to 23 (not null, not
# 24:00:00, not a text another reader takes for a date).
function Assert-ReleaseForms([string]$members) {
    $caseless = [Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant'
    foreach ($m in [regex]::Matches($members, '(?:^|,)[ \t\r\n]*"(serial|expires)"[ \t\r\n]*:[ \t\r\n]*([^,]*?)[ \t\r\n]*(?=,|\z)', $caseless)) {
        $value = $m.Groups[2].Value
        if ($m.Groups[1].Value -eq 'serial' -and $value -cnotmatch '^(0|[1-9][0-9]*)\z') {
            Deny-Manifest 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
        }
        if ($m.Groups[1].Value -eq 'expires' -and
            $value -cnotmatch '^"[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\.[0-9]+)?Z"\z') {
            Deny-Manifest 'Patch manifest has no valid expiry time; the update was refused and nothing was changed.'
        }
    }
}

# The release fields of a verified manifest: a whole-number serial not below
# the highest this PC accepted from this host under the key that signed it,
# and when equal to it, the same manifest ($sha256, of its bytes) as was
# accepted with it; and an expiry time, when there is one, still ahead.
# Returns the serial, the digest and the record they were held against.
# Serials are judged per signing key (TUF drops its fast-forward records when
# keys rotate): a thief's huge serial under a stolen key then never blocks a
# release signed by the recovery key, nor any release to a launcher that no
# longer pins the stolen key. What it trades away: the first manifest a PC
# sees from a key it has accepted none from is taken at any serial, so an old
# release signed by that key (say, an earlier recovery-signed one) could be
# served again once.
# The publisher's twin is check_release_fields with read_manifest
# (publisher/src/release.cpp, manifest.cpp); the signed rows of
# tests/manifest-cases.json hold both to one table.
function Assert-Release($document, [string]$sha256) {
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
    $serials = $record.Serials
    $name = Get-SerialName
    if ($serials.ContainsKey($name) -and $serial -lt $serials[$name]) {
        Deny-Manifest "Patch manifest is older than one this PC already accepted (serial $serial, accepted $($serials[$name])); the update was refused and nothing was changed."
    }
    # One serial names one release: another manifest with it is a release
    # that was signed and never published (an abandoned stage), served anyway.
    # A record written without digests holds the serial alone.
    if ($serials.ContainsKey($name) -and $serial -eq $serials[$name] -and
        $record.Digests.ContainsKey($name) -and $record.Digests[$name] -cne $sha256) {
        Deny-Manifest "Patch manifest has the serial of another release this PC already accepted (serial $serial); the update was refused and nothing was changed."
    }
    return @{ Serial = [long]$serial; Sha256 = $sha256; Record = $record }
}

# The record's name for releases from this host signed by the key that
# signed the manifest in hand. The host's own name keeps the highest serial
# under any key, as launchers before per-key records read it.
function Get-SerialName {
    return "$($script:HostBase) key $($script:ManifestSigner)"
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

# The serials accepted so far, host by host (Serials), and the SHA-256 of the
# manifest accepted with each (Digests; "sha256" in the file, beside the
# serials, which launchers that keep no digest read as before); a missing or
# unreadable record is first use, logged.
function Read-SerialRecord {
    $record = @{ Serials = @{}; Digests = @{} }
    if (-not [IO.File]::Exists($script:SerialFile)) {
        Write-Log 'serial: no accepted release on record (first use)'
        return $record
    }
    try {
        $data = ConvertFrom-JsonObject ([IO.File]::ReadAllText($script:SerialFile))
        if ($null -eq $data) { throw 'The record is not a JSON object.' }
        foreach ($entry in $data.PSObject.Properties) {
            if (($entry.Value -is [int] -or $entry.Value -is [long]) -and $entry.Value -ge 0 -and $entry.Value -le $script:MaxSerial) {
                $record.Serials[$entry.Name] = [long]$entry.Value
            }
        }
        if ($data.sha256 -is [System.Management.Automation.PSCustomObject]) {
            foreach ($entry in $data.sha256.PSObject.Properties) {
                if ($entry.Value -is [string] -and $entry.Value -cmatch '^[0-9a-f]{64}\z') { $record.Digests[$entry.Name] = $entry.Value }
            }
        }
    } catch {
        Write-Log "serial: the record of accepted releases cannot be read, taken as first use: $(Format-Failure $_)"
        return @{ Serials = @{}; Digests = @{} }
    }
    if (-not $record.Serials.ContainsKey((Get-SerialName))) {
        Write-Log "serial: no accepted release on record for $($script:HostBase) signed by key $($script:ManifestSigner) (first use)"
    }
    return $record
}

# Records the release's serial and digest as accepted from this host under
# its signing key when the serial is higher than the record's, or equal to
# it with no digest on record (Assert-Release's result). The host's own
# entry keeps the highest serial under any key.
function Save-AcceptedSerial($release) {
    $serial = $release.Serial
    $serials = $release.Record.Serials
    $digests = $release.Record.Digests
    $name = Get-SerialName
    if ($serials.ContainsKey($name) -and $serials[$name] -ge $serial -and $digests.ContainsKey($name)) { return }
    $serials[$name] = $serial
    $digests[$name] = $release.Sha256
    if (-not $serials.ContainsKey($script:HostBase) -or $serials[$script:HostBase] -lt $serial) { $serials[$script:HostBase] = $serial }
    if (-not [IO.Directory]::Exists($script:ConfigDir)) { [void][IO.Directory]::CreateDirectory($script:ConfigDir) }
    $lines = foreach ($name in ($serials.Keys | Sort-Object)) { "    $(ConvertTo-Json -InputObject ([string]$name) -Compress):  $($serials[$name])" }
    $shaLines = foreach ($name in ($digests.Keys | Sort-Object)) { "        $(ConvertTo-Json -InputObject ([string]$name) -Compress):  `"$($digests[$name])`"" }
    $lines = @($lines) + ("    `"sha256`":  {`r`n" + ($shaLines -join ",`r`n") + "`r`n    }")
    Write-FileSwapped $script:SerialFile ("{`r`n" + ($lines -join ",`r`n") + "`r`n}`r`n")
    Write-Log "serial: accepted $serial from $($script:HostBase)"
}
