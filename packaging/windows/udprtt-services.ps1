<#
.SYNOPSIS
Adds and removes the udprtt services of this host: a client for each target, the exporter that
serves their figures to Prometheus, and the echo server.

.DESCRIPTION
A target's service, udprtt@NAME, runs udprtt.exe against SERVER:PORT and appends its lines to
%ProgramData%\udprtt\logs\NAME.log (rotated at 64 MiB, eight rotations kept). The exporter,
udprtt-exporter, follows every log in that folder and serves http://LISTEN/metrics. The echo
server, udprtt-echo, answers on LISTEN (UDP). Each runs as NT AUTHORITY\LocalService, starts with
Windows and is started again 5 s after it fails (a client ends at its first network error).
The programs are copied from the zip's bin folder to %ProgramFiles%\udprtt, which the services
run. Run it from an elevated PowerShell, in the unpacked zip:
  powershell -ExecutionPolicy Bypass -File .\udprtt-services.ps1 add-target ...

.EXAMPLE
.\udprtt-services.ps1 add-target paris echo.example.net 9600
.\udprtt-services.ps1 add-exporter -Listen 0.0.0.0:9602
.\udprtt-services.ps1 remove-target paris
.\udprtt-services.ps1 list
#>
[CmdletBinding()]
param(
  [Parameter(Mandatory, Position = 0)]
  [ValidateSet('add-target', 'remove-target', 'add-exporter', 'remove-exporter', 'add-echo',
    'remove-echo', 'list')]
  [string] $Action,
  # The target's name: its service, its log and its "name" label in Prometheus.
  [Parameter(Position = 1)] [ValidatePattern('^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$')] [string] $Name,
  # The echo server's host name or address (an IPv6 address in brackets).
  [Parameter(Position = 2)] [ValidatePattern('^[A-Za-z0-9.:\[\]%-]+$')] [string] $Server,
  [Parameter(Position = 3)] [ValidateRange(1, 65535)] [int] $Port = 9600,
  # The exporter's or the echo server's address, host:port.
  [ValidatePattern('^[A-Za-z0-9.:\[\]%-]*:[0-9]+$')] [string] $Listen
)
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$Installed = Join-Path $env:ProgramFiles 'udprtt'
$Data = Join-Path $env:ProgramData 'udprtt'
$Logs = Join-Path $Data 'logs'

function Invoke-Sc {
  & sc.exe @args | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "sc.exe $($args -join ' '): error $LASTEXITCODE" }
}

# The program's copy in Program Files, which the services run: taken from the zip's bin folder
# beside this script when it differs (stop the services that run it first).
function Install-Program([string] $Program) {
  $source = Join-Path (Join-Path $PSScriptRoot 'bin') $Program
  $target = Join-Path $Installed $Program
  if (Test-Path -LiteralPath $source) {
    New-Item -ItemType Directory -Force -Path $Installed | Out-Null
    if (-not (Test-Path -LiteralPath $target) -or
      (Get-FileHash -LiteralPath $source).Hash -ne (Get-FileHash -LiteralPath $target).Hash) {
      Copy-Item -LiteralPath $source -Destination $target -Force
    }
  }
  if (-not (Test-Path -LiteralPath $target)) {
    throw "$target is missing: run this script from the unpacked zip"
  }
  return $target
}

# Installs and starts one service of ours, with its recovery: restarted 5 s after every failure,
# a stop with an error code counted as one.
function Add-UdprttService([string] $Service, [string] $Program, [string] $Arguments,
  [string] $DisplayName, [string] $Description) {
  if (Get-Service -Name $Service -ErrorAction SilentlyContinue) {
    throw "a service named $Service exists already: remove it first"
  }
  $exe = Install-Program $Program
  # The folders the services write to, which LocalService may change.
  New-Item -ItemType Directory -Force -Path $Logs | Out-Null
  & icacls.exe $Data /grant '*S-1-5-19:(OI)(CI)M' | Out-Null
  New-Service -Name $Service -BinaryPathName "`"$exe`" $Arguments" -DisplayName $DisplayName `
    -Description $Description -StartupType Automatic | Out-Null
  Get-CimInstance Win32_Service -Filter "Name='$Service'" |
    Invoke-CimMethod -MethodName Change -Arguments @{
      StartName = 'NT AUTHORITY\LocalService'; StartPassword = '' } | Out-Null
  Invoke-Sc failure $Service reset= 86400 actions= restart/5000/restart/5000/restart/5000
  Invoke-Sc failureflag $Service 1
  Start-Service -Name $Service
  Write-Output "$Service added and started"
}

# Lets Prometheus (or the clients) reach a server's port through Windows' firewall.
function Add-FirewallRule([string] $Service, [string] $Protocol) {
  $port = $Listen.Substring($Listen.LastIndexOf(':') + 1)
  Remove-NetFirewallRule -Name $Service -ErrorAction SilentlyContinue
  New-NetFirewallRule -Name $Service -DisplayName $Service -Direction Inbound -Action Allow `
    -Protocol $Protocol -LocalPort $port | Out-Null
}

# Stops and removes a service, if it is one of ours (it runs one of udprtt's programs).
function Remove-UdprttService([string] $Service) {
  $found = Get-CimInstance Win32_Service -Filter "Name='$Service'"
  if (-not $found) { throw "no service named $Service" }
  if ($found.PathName -notmatch 'udprtt(-echo|-report)?\.exe') {
    throw "$Service does not run udprtt: left alone"
  }
  Stop-Service -Name $Service -ErrorAction SilentlyContinue
  Invoke-Sc delete $Service
  Remove-NetFirewallRule -Name $Service -ErrorAction SilentlyContinue
  Write-Output "$Service removed"
}

function Need([string] $Value, [string] $What) {
  if (-not $Value) { throw "$Action needs $What" }
}

switch ($Action) {
  'add-target' {
    Need $Name 'a name'; Need $Server 'a server'
    Add-UdprttService "udprtt@$Name" 'udprtt.exe' "-server $Server -port $Port" `
      "udprtt round-trip times to $Name" `
      "Round-trip times to $Server port $Port, appended to $Logs\$Name.log"
  }
  'remove-target' {
    Need $Name 'a name'
    Remove-UdprttService "udprtt@$Name"
    Write-Output "its log is kept: $Logs\$Name.log"
  }
  'add-exporter' {
    if (-not $Listen) { $Listen = '127.0.0.1:9602' }
    Add-UdprttService 'udprtt-exporter' 'udprtt-report.exe' "-follow -metrics $Listen `"$Logs`"" `
      'udprtt metrics' "The figures of every log in $Logs for Prometheus, on http://$Listen/metrics"
    Add-FirewallRule 'udprtt-exporter' 'TCP'
  }
  'remove-exporter' { Remove-UdprttService 'udprtt-exporter' }
  'add-echo' {
    if (-not $Listen) { $Listen = ':9600' }
    Add-UdprttService 'udprtt-echo' 'udprtt-echo.exe' "-listen $Listen" 'udprtt echo server' `
      "Answers udprtt's datagrams on UDP $Listen"
    Add-FirewallRule 'udprtt-echo' 'UDP'
  }
  'remove-echo' { Remove-UdprttService 'udprtt-echo' }
  'list' {
    Get-CimInstance Win32_Service |
      Where-Object { $_.PathName -match 'udprtt(-echo|-report)?\.exe' } |
      Select-Object Name, State, PathName
  }
}
