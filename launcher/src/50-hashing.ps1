# ---------------------------------------------------------------------------
# Hashing (launcher/src/50-hashing.ps1)
# ---------------------------------------------------------------------------

# SHA-256 of a file, read into the hash on the thread pool (CopyToAsync into a
# CryptoStream) while the window thread only polls, or at once with $inline;
# the CryptoServiceProvider is the native one on .NET Framework. $hashers, when
# given, lends the hasher and takes it back. $source is the file's path, or
# a stream the caller keeps open (read from its position on, left open).
# Start-Hash begins it, Complete-Hash gives the hexadecimal digest once its
# Copy task is done, Close-Hash releases it on every way out.
function Start-Hash($source, [bool]$inline, $hashers = $null) {
    $hasher = $null
    if ($null -ne $hashers -and $hashers.Count -gt 0) { $hasher = $hashers.Pop() }
    else { $hasher = [System.Security.Cryptography.SHA256CryptoServiceProvider]::new() }
    $hash = @{ Hasher = $hasher; Hashers = $hashers; Source = [System.Threading.CancellationTokenSource]::new()
        Stream = $null; Borrowed = $source -is [IO.Stream]; Sink = $null; Copy = $null }
    try {
        # A CryptoServiceProvider on .NET Framework needs a fresh start after a final block.
        $hasher.Initialize()
        # No buffer of the stream's own: the copy reads into its buffer.
        if ($hash.Borrowed) { $hash.Stream = $source }
        else { $hash.Stream = [System.IO.FileStream]::new([string]$source, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::Read, 1) }
        $hash.Sink = [System.Security.Cryptography.CryptoStream]::new([IO.Stream]::Null, $hasher,
            [System.Security.Cryptography.CryptoStreamMode]::Write)
        # 81,920 bytes, the platform's default: CryptoStream on .NET Framework
        # allocates an array the size of each write, which must stay below
        # the large-object heap's 85,000 bytes.
        if ($inline) {
            $hash.Stream.CopyTo($hash.Sink, 81920)
            $hash.Copy = [System.Threading.Tasks.Task]::FromResult(0)
        } else {
            $hash.Copy = $hash.Stream.CopyToAsync($hash.Sink, 81920, $hash.Source.Token)
        }
    } catch {
        Close-Hash $hash
        throw
    }
    return $hash
}

function Complete-Hash($hash) {
    [void]$hash.Copy.GetAwaiter().GetResult()
    $hash.Sink.FlushFinalBlock()
    return [BitConverter]::ToString($hash.Hasher.Hash).Replace('-', '')
}

function Close-Hash($hash) {
    if ($null -ne $hash.Copy -and -not $hash.Copy.IsCompleted) {
        # The file is closed only once the copy has let go of it.
        $hash.Source.Cancel()
        [void][System.Threading.Tasks.Task]::WaitAny([System.Threading.Tasks.Task[]]@($hash.Copy), 10000)
    }
    if ($null -ne $hash.Sink) { $hash.Sink.Dispose() }
    if ($null -ne $hash.Stream -and -not $hash.Borrowed) { $hash.Stream.Dispose() }
    $hash.Source.Dispose()
    # A hasher goes back to the pool only once no copy can still use it.
    if ($null -ne $hash.Hashers -and ($null -eq $hash.Copy -or $hash.Copy.IsCompleted)) { $hash.Hashers.Push($hash.Hasher) }
    else { $hash.Hasher.Dispose() }
}

