#!/usr/bin/env bash
# The main job on a fresh machine: set up, build the library and the durl tool, start the local
# test servers and walk through what the library does with the durl tool: a download, an upload
# and a stream over each scheme, then the certificate half (trusted CA store, verification,
# issuance, device certificate) working together with TLS transfers. Needs no input; exits
# non-zero as soon as a step does not behave as shown. Each section is one function, listed in
# SECTIONS; add new ones there.
#   DURL_BUILD_DIR  build directory (default: build)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
export DURL_BUILD_DIR="${DURL_BUILD_DIR:-$ROOT/build}"
BUILD="$DURL_BUILD_DIR"
DURL="$BUILD/durl"
WORK="$BUILD/demo-work"   # files made by the walk-through, kept for a look afterwards

section() { printf '\n==== %s ====\n' "$*"; }
step() { printf '\n-- %s\n' "$*"; }

# Prints the command (the tool as plain "durl", long directories as $WORK and $PKI), then
# runs it with its output kept in $WORK/.out and .err.
execute() {
    local shown="$*"
    shown="${shown//$DURL /durl }"
    shown="${shown//$WORK/\$WORK}"
    [ -n "${PKI:-}" ] && shown="${shown//$PKI/\$PKI}"
    printf '$ %s\n' "$shown"
    "$@" > "$WORK/.out" 2> "$WORK/.err"
}

# Runs a step and shows its standard output and its status line. A step that fails stops the
# demo (set -e) with the tool's exit status.
run() {
    local rc=0
    execute "$@" || rc=$?
    cat "$WORK/.out"
    [ -s "$WORK/.out" ] && [ -n "$(tail -c1 "$WORK/.out")" ] && echo
    cat "$WORK/.err"
    return "$rc"
}

# A step whose point is a refusal: it must fail with the library code given first (an
# extended regular expression, for refusals that may surface at more than one stage).
run_refused() {
    local code="$1"; shift
    if run "$@"; then
        echo "demo: expected a refusal with code $code, but the command succeeded" >&2
        return 1
    fi
    grep -Eq "\(code ($code)\)" "$WORK/.err" || {
        echo "demo: expected code $code" >&2
        return 1
    }
    echo "(refused as expected)"
}

# Like run, for a body too long to print: shows its size and checks that it equals the file
# given first (the same body fetched another way).
run_counted() {
    local expect="$1"; shift
    local rc=0
    execute "$@" || rc=$?
    cat "$WORK/.err"
    [ "$rc" -eq 0 ] || return "$rc"
    printf '(%s bytes on standard output' "$(wc -c < "$WORK/.out")"
    cmp -s "$WORK/.out" "$expect" || { echo "; differs from $expect)"; return 1; }
    printf ', identical to %s)\n' "${expect/#$WORK\//}"
}

# The request the HTTP test server last recorded, reduced to what shows an upload arrived.
server_saw() {
    printf '   server received:\n'
    "$DURL" get "$HTTP/_log" 2> /dev/null |
        grep -E '^(server|method|target|body_size|body|part_filename|part_size|part_body) .' |
        sed 's/^/     /'
}

build() {
    section "setup and build"
    bash scripts/setup.sh
    cmake -S . -B "$BUILD" -G Ninja > /dev/null
    cmake --build "$BUILD" --target durl_tool durl_test_httpd
}

show_version() {
    section "version"
    run "$DURL" --version
}

show_settings() {
    section "default settings of a handle"
    run "$DURL" dump
}

# shellcheck disable=SC2153  # the *_PORT names come from the servers' env file
start_servers() {
    section "local servers (HTTP, HTTPS, HTTPS with client certificates, FTP, FTPS, TFTP)"
    trap 'bash "$ROOT/scripts/servers.sh" stop' EXIT
    bash scripts/servers.sh start
    # shellcheck disable=SC1091
    . "$BUILD/demo-servers/env"
    HTTP="http://127.0.0.1:$HTTP_PORT"
    HTTPS="https://127.0.0.1:$HTTPS_PORT"
    MTLS="https://127.0.0.1:$MTLS_PORT"
    FTP="ftp://user:pass@127.0.0.1:$FTP_PORT"
    FTPS="ftps://user:pass@127.0.0.1:$FTPS_PORT"
    printf 'WORK=%s\nPKI=%s\n' "$WORK" "$PKI"
    printf 'hello from durl\n' > "$WORK/hello.txt"
    printf 'one more line\n' > "$WORK/more.txt"
}

demo_http() {
    section "HTTP"
    step "download to standard output"
    run "$DURL" get "$HTTP/say?body=hello+over+HTTP"
    step "download 1 MiB to a file (written beside the target, moved into place on success)"
    run "$DURL" get "$HTTP/bytes/1048576" -o "$WORK/one-mib.bin"
    ls -l "$WORK/one-mib.bin"
    step "a 404 is a failure and leaves the good copy in place"
    run_refused -1 "$DURL" get "$HTTP/status/404" -o "$WORK/one-mib.bin"
    ls -l "$WORK/one-mib.bin"
    step "upload a file as a multipart form"
    "$DURL" get "$HTTP/_reset" > /dev/null 2>&1
    run "$DURL" put "$HTTP/echo/form" "$WORK/hello.txt"
    server_saw
    step "stream: open, then read 16 KiB at a time while the server sends in slow pieces"
    run_counted "$WORK/one-mib.bin" "$DURL" stream "$HTTP/bytes/1048576?chunk=65536&delay_ms=20" \
        --buffer 16384
}

demo_https() {
    section "HTTPS (server certificate checked against the test CA)"
    local tls=(--verify --cafile "$PKI/ca.pem")
    step "download, verifying the server"
    run "$DURL" get "$HTTPS/say?body=hello+over+HTTPS" "${tls[@]}"
    step "without the CA the same server is refused (only the configured CA is trusted)"
    run_refused -160 "$DURL" get "$HTTPS/say?body=x" --verify --cafile "$PKI/selfsigned.pem"
    step "upload with PUT, the file as raw body"
    "$DURL" get "$HTTP/_reset" > /dev/null 2>&1
    run "$DURL" put "$HTTPS/echo/put.txt" "$WORK/hello.txt" -X PUT "${tls[@]}"
    server_saw
    step "stream, verifying the server"
    run "$DURL" stream "$HTTPS/say?body=streamed+over+HTTPS" "${tls[@]}"
}

demo_ftp() {
    section "FTP"
    step "upload (store), then append"
    run "$DURL" put "$FTP/hello.txt" "$WORK/hello.txt"
    run "$DURL" put "$FTP/hello.txt" "$WORK/more.txt" --append
    step "download what the server now holds"
    run "$DURL" get "$FTP/hello.txt"
    step "stream it"
    run "$DURL" stream "$FTP/hello.txt"
}

demo_ftps() {
    section "FTPS (implicit TLS, ftps://)"
    # Transfers give FTPS no TLS settings of their own: libcurl checks the server against the
    # system's CA bundle, and the test server's self-signed certificate is not in it.
    step "the self-signed test server is refused by the system trust store"
    run_refused -160 "$DURL" get "$FTPS/hello.txt"
    run_refused -160 "$DURL" put "$FTPS/up.txt" "$WORK/hello.txt"
    run_refused -160 "$DURL" stream "$FTPS/hello.txt"
}

demo_tftp() {
    section "TFTP"
    if [ -z "${TFTP_PORT:-}" ]; then
        echo "(no TFTP server here: needs root and tftpd-hpa; skipped)"
        return 0
    fi
    local tftp="tftp://127.0.0.1:$TFTP_PORT"
    step "upload, then download it back"
    run "$DURL" put "$tftp/hello.txt" "$WORK/hello.txt"
    run "$DURL" get "$tftp/hello.txt"
    step "stream it"
    run "$DURL" stream "$tftp/hello.txt"
}

demo_certificates() {
    section "certificates: trusted CA store"
    local trust="$WORK/certs/" device="$WORK/certs/server/WebServer.pem"
    cp "$PKI/ca.pem" "$WORK/demo-ca.pem"
    step "install the test CA into the trust directory (hash-named file, links in ca/)"
    run "$DURL" ca install "$WORK/demo-ca.pem" --trust-path "$trust"
    step "list the trusted CAs"
    run "$DURL" ca list --trust-path "$trust"
    step "HTTPS download and stream verified against the trust directory"
    run "$DURL" get "$HTTPS/say?body=trusted+by+the+store" --verify --capath "${trust}ca/"
    run "$DURL" stream "$HTTPS/say?body=streamed,+trusted+by+the+store" --verify --capath "${trust}ca/"
    step "verify the HTTPS server's certificate against the store"
    run "$DURL" verify "$PKI/server.pem" --ca-dir "${trust}ca/"

    section "certificates: issuance and the device certificate"
    step "issue a client certificate signed by the test CA (SHA-256, RSA 2048, seeded key)"
    run "$DURL" issue --ca-cert "$PKI/ca.pem" --ca-key "$PKI/ca.key" --key "$WORK/phone.key" \
        --out "$WORK/phone.pem" --subject "/C=CN/O=durl demo/CN=phone-1001" --seed demo-seed
    run "$DURL" cert info "$WORK/phone.pem" --with-key
    step "verify it against its CA, with the certificate/key pair check"
    run "$DURL" verify "$WORK/phone.pem" --ca-file "$PKI/ca.pem" --advance
    step "install it as the device certificate"
    run "$DURL" dev install "$WORK/phone.pem" --dev-cert "$device"
    run "$DURL" dev info --dev-cert "$device"
    step "the server that requires client certificates accepts it (and names its subject)"
    run "$DURL" get "$MTLS/cert" --cert "$device" --verify --capath "${trust}ca/"
    step "without a client certificate the same server refuses the transfer"
    # With TLS 1.3 the server's refusal arrives after the handshake, so it surfaces at the next
    # send (-155) or receive (-156); earlier versions refuse in the handshake (-135).
    run_refused '-135|-155|-156' "$DURL" get "$MTLS/cert"
    step "a signing request for the same key"
    run "$DURL" csr --key "$WORK/phone.key" --out "$WORK/phone.csr" --subject "/C=CN/O=durl demo/CN=phone-1001"
    openssl req -in "$WORK/phone.csr" -noout -verify -subject 2>&1 | sed 's/^/   openssl: /'

    section "certificates: removal"
    step "remove the CA; the store is empty and the HTTPS server is no longer trusted"
    run "$DURL" ca remove "$WORK/demo-ca.pem" --trust-path "$trust"
    run "$DURL" ca list --trust-path "$trust"
    run_refused -160 "$DURL" get "$HTTPS/say?body=x" --verify --capath "${trust}ca/"
}

SECTIONS=(build show_version show_settings start_servers demo_http demo_https demo_ftp demo_ftps
    demo_tftp demo_certificates)

rm -rf "$WORK"
mkdir -p "$WORK"
for s in "${SECTIONS[@]}"; do
    "$s"
done
echo
echo "demo: done"
