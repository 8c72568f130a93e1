# ---------------------------------------------------------------------------
# Update check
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
    # A body that is not JSON is no document at all; the format test refuses it.
    try { $document = ConvertFrom-JsonObject $text } catch { $document = $null }
    if ($null -eq $document) { $document = New-Object PSObject }
    return $document
}

