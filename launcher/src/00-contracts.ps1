# Hollowmere Launcher 0.1 - Windows Forms on Windows PowerShell 5.1.
# No background process, no in-game companion, no elevation requirement.
#
# Sections, in this order, one source file each in launcher/src (the build
# joins them; each banner names its file, and scripts/script-line maps a line
# of this script back to its file): deployment settings, contracts and
# limits; launcher core and action guard (log, waits, the guard); settings
# file; game folder and
# patch-path safety; HTTP (client, requests, redirects, bodies); update check
# (with signed releases: signature, serial, expiry);
# hashing; verified download; download progress (the run's counters and
# status line); applying updates with backups; first install into an empty
# or new folder; game launch; launcher window
# (built last, then shown).
#
# Script-wide state (every other $script: value is set once and never changed):
#   Planned, Manifest, PlanRoot  the plan, the manifest it came from, the
#                                folder it was checked for
#   PlanWhole                    that check read every element of the manifest
#   Installing                   the plan is an install (first install section)
#   Busy, Cancel                 the action guard and a close request
#   LogStream                    the log kept open through an APPLY run
#   ProxyKnown                   a response has arrived through the proxy
#   Choosing                     BROWSE is writing the path box
#   Scale                        the display's scaling, read before the window
#   $window and its controls     the window ($txtPath, $lblStatus, $lblVersion,
#                                $progress, the buttons), written by the actions

# ---------------------------------------------------------------------------
# Deployment settings, contracts and limits (launcher/src/00-contracts.ps1)
# ---------------------------------------------------------------------------

$ErrorActionPreference = 'Stop'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
# Load each assembly only when its types are missing, so a host that already
# provides them (or a stand-in for them) is left as it is.
if (-not ('System.Windows.Forms.Form' -as [type])) { Add-Type -AssemblyName System.Windows.Forms }
if (-not ('System.Drawing.Color' -as [type])) { Add-Type -AssemblyName System.Drawing }
if (-not ('System.Net.Http.HttpClient' -as [type])) { Add-Type -AssemblyName System.Net.Http }
[System.Windows.Forms.Application]::EnableVisualStyles()

# Deployment settings; the build stamps the operator's values into these lines.
$script:PublicHost = 'hollowmere.example'
$script:LanServer = '192.168.77.10'
# The public keys that sign the manifest (base64 DER SubjectPublicKeyInfo,
# primary and recovery). With none, updates are not signed; with any, CHECK
# accepts only a manifest that one of them signed.
$script:ManifestKeys = @()
# Keys withdrawn from use (stolen or lost), in the same form: a launcher named
# by a manifest that still trusts one of them is never put in place of this one.
$script:RevokedKeys = @()
# Extra hosts (name[:port]) that serve the same file store over https, asked
# in this order once the public host cannot serve a file. The manifest always
# comes from the public host: it names every file by its digest, so a mirror
# carries bytes it cannot change unseen.
$script:Mirrors = @()

# Patch server and game client contracts, then the settings file's place.
$script:HostBase = 'https://' + $script:PublicHost
$script:ManifestUri = $script:HostBase + '/launcher/manifest.json'
$script:FileStoreUri = $script:HostBase + '/launcher/files/'
$script:ClientMarker = [IO.Path]::Combine('bin64', 'vesk.bin')
$script:ClientPort = 2106
$script:ConfigDir = Join-Path $env:APPDATA 'Hollowmere'
$script:SettingsFile = Join-Path $script:ConfigDir 'launcher-settings.json'
# The highest manifest serial accepted from each host: a signed manifest with a
# lower one is an old release served again.
$script:SerialFile = Join-Path $script:ConfigDir 'manifest-serials.json'
$script:LogFile = Join-Path $script:ConfigDir 'launcher.log'
$script:LogStream = $null

$script:Planned = New-Object 'System.Collections.Generic.List[object]'
$script:Manifest = $null
# The hasher that verifies downloads up to InlineHashBytes, lent from file to file.
$script:VerifyHasher = $null
# The game folder the plan and the manifest were checked for.
$script:PlanRoot = $null
# Whether that check read the whole manifest: a plan from a check that stopped
# at a refused element or a cancel (kept where no keys are pinned) installs
# only part of it.
$script:PlanWhole = $false
$script:Busy = $false
$script:Cancel = $false
# The launcher's own version, shown in the footer and sent in the User-Agent;
# the build stamps it (the project's version unless the operator names one).
$script:CurrentVersion = '0.1.0'
# Set once a response has arrived: the system proxy is known from then on.
$script:ProxyKnown = $false

$script:Dark = [System.Drawing.Color]::FromArgb(13, 24, 40)
$script:Panel = [System.Drawing.Color]::FromArgb(23, 39, 60)
$script:Gold = [System.Drawing.Color]::FromArgb(230, 187, 109)
$script:Ink = [System.Drawing.Color]::FromArgb(239, 236, 223)
$script:Muted = [System.Drawing.Color]::FromArgb(164, 185, 206)
$script:Accent = [System.Drawing.Color]::FromArgb(39, 66, 96)

# What a manifest may hold; the publisher publishes nothing beyond them (the same
# numbers in publisher/src/limits.hpp, a test holds them equal): a path's length
# in UTF-16 units, the entries of one manifest, and one file's size in bytes.
$script:MaxPathLength = 240
$script:MaxEntries = 10000
$script:MaxFileBytes = 8589934592
# A launcher's version, as the build stamps it and as a manifest may name one:
# it travels as the User-Agent's product version (an HTTP token, or .NET drops
# the whole header), sits in a quoted line of this script and may become part
# of a file name, so letters, digits and . + _ - alone, a letter or digit
# first; at most this many characters, enough for 1.22.333-rc.4+build.5678.
# cmake/stamp.cmake reads both from these two lines.
$script:VersionForm = '[0-9A-Za-z][0-9A-Za-z.+_-]*'
$script:MaxVersionLength = 32
# The game folder's own names, which no manifest path can reach: the backup
# tree, and the temporary download files beside their targets.
$script:BackupFolderName = '.hollowmere-backups'
$script:DownloadTempPrefix = '.hm-download-'

# Every network wait has a limit, and the window is pumped while it lasts.
# A blob request without response headers (connecting and the TLS handshake
# included), or a body read without data, for this many seconds ends the download.
$script:StallSeconds = 60
# The manifest request: the wait for its headers, and each wait for body data.
$script:ManifestSeconds = 20
# A manifest of 10,000 entries with the longest paths, every character escaped,
# is about 17 MB; the publisher refuses to write one over this size.
$script:ManifestMaxBytes = 33554432
# Windows finds the system proxy (by auto-detection or a PAC file, when so set)
# as the first request of a process goes out, before it is sent; that request's
# wait for headers gets this much longer. Later requests and every wait for
# body data keep their limits.
$script:ProxyDetectSeconds = 15
# manifest.json.sig: 384 bytes for the RSA-3072 keys; a larger answer is no
# signature and is refused before its body is read.
$script:SignatureMaxBytes = 4096
# A signed manifest is read strictly before it is parsed: a JSON text, and
# the runs outside texts (whitespace, punctuation and JSON's literals), as
# regular expressions; and no nesting deeper than the publisher reads
# (kMaxDepth in publisher/src/manifest.cpp).
$script:JsonText = '"[^"\\]*(?:\\.[^"\\]*)*"'
$script:JsonTokens = '[ \t\r\n{}\[\],:]+|""|(?:-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?|true|false|null)(?![^ \t\r\n{}\[\],:"])'
$script:MaxJsonDepth = 64
# A manifest serial travels as a JSON number; above 2^53 - 1 readers using
# doubles round it, so no publisher writes one.
$script:MaxSerial = 9007199254740991
# Redirects followed for one request (only ever to another https address).
$script:MaxRedirects = 10
# A wait lets the window react at least this often.
$script:PumpMilliseconds = 100
# Downloads in flight in one APPLY run. At least MinInFlight: enough to hide
# a short round trip behind the files being received. More while the bytes
# asked for and not yet received are fewer than the line carries in one
# round trip (the quickest wait for response headers in the run), at
# LineBytesPerSecond or the run's own rate if higher: small files on a far
# line need many requests out to keep it busy (at 30 ms and 100 Mbit/s about
# 16 of 23 KiB), large files few. Never more than MaxInFlight: at most one
# connection each, as many as a browser opens to three hosts, below the
# limits servers put on one client; the script raises .NET Framework's own
# limit (2 a host) to it before the first request.
$script:MinInFlight = 4
$script:MaxInFlight = 16
# The line APPLY is built to fill: 100 Mbit/s, a player's fast line.
$script:LineBytesPerSecond = 12500000
# Files hashed at once while checking, on the thread pool: one more than the
# processors, as the window thread mostly waits.
$script:HashesAtOnce = [Math]::Max(2, [Math]::Min(4, [Environment]::ProcessorCount + 1))
# A downloaded file up to this size is verified on the window thread (a few
# milliseconds): a trip through the thread pool costs more than hashing it.
$script:InlineHashBytes = 1048576
# In an APPLY run, a body of at most this many bytes whose response announces
# its length goes into its file in one copy on the thread pool, and the window
# thread takes it up once instead of once per 16 KiB record (see the note at
# Receive-Copy for the figures); the blocks of a file this small would not
# move the bar of a run that needs a body read record by record.
$script:CopyBodyBytes = 262144
# While a copy waits for data, its file's length is looked at this often at
# most, and the stall time counts from the last look that saw it grow.
$script:CopyLookSeconds = 1
# Manifest elements checked in one call (a PowerShell call costs more than
# checking an element).
$script:CheckSlice = 64

$script:PartUpdated = 'Only part of patch {0} was checked and installed: the check did not reach the end of the patch manifest. Click CHECK / REPAIR to check the rest.'
$script:UpdateCanceled = 'Update canceled. You may resume by clicking Check / Repair.'
$script:CheckCanceled = 'Check canceled; nothing was changed. Click CHECK / REPAIR to check again.'
$script:ProxySignIn = 'The proxy server of this network asked for a sign-in (HTTP 407) and did not accept your Windows sign-in. Ask whoever runs the network to let Hollowmere Launcher through, or use another network.'

# Past this size the log moves to launcher.log.1 (replacing an older one).
$script:LogLimit = 1048576
# APPLY starts only when the game folder's volume has this much free space
# beyond the bytes it is about to download (the system and the game need room too).
$script:FreeSpaceMargin = 100MB
# Backup batches kept after a successful APPLY, its own among them.
$script:BackupsKept = 3
# While APPLY downloads, the status line changes at most this often: bytes and
# speed for the player, and nearly no cost for fast blocks or small files.
$script:StatusMilliseconds = 250
# The speed shown counts what arrived over about this many recent seconds.
$script:SpeedSeconds = 3
# The time left is shown once the run has received data for this long: the
# first seconds of a run say little about its speed.
$script:SteadySeconds = 5

