#!/usr/bin/env bash
# Starts or stops the same local peers the tests use, for the demo and for trying durl by hand:
#   bash scripts/servers.sh start   # prints the URLs; writes $STATE/env for other scripts
#   bash scripts/servers.sh stop
#   bash scripts/servers.sh status
# All servers listen on free ports of 127.0.0.1. The certificates are made here with the
# openssl CLI (CA, server for localhost/127.0.0.1, client, self-signed for FTPS).
#   DURL_BUILD_DIR  build directory holding tests/durl_test_httpd (default: build)
#   DURL_DEMO_DIR   state directory (default: $DURL_BUILD_DIR/demo-servers)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${DURL_BUILD_DIR:-$ROOT/build}"
STATE="${DURL_DEMO_DIR:-$BUILD/demo-servers}"
HTTPD="$BUILD/tests/durl_test_httpd"
FTPD="$ROOT/tests/servers/ftpd.py"

make_pki() {
    local d="$STATE/pki"
    [ -f "$d/client-combined.pem" ] && return 0
    mkdir -p "$d/cadir"
    (
        cd "$d"
        openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 36500 -keyout ca.key -out ca.pem \
            -subj "/CN=durl Demo CA" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign"
        openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
        openssl x509 -req -sha256 -days 36500 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
            -out server.pem -extfile server.ext
        openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj "/CN=durl-demo-client"
        printf 'extendedKeyUsage=clientAuth\n' > client.ext
        openssl x509 -req -sha256 -days 36500 -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
            -out client.pem -extfile client.ext
        cat client.pem client.key > client-combined.pem
        openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 36500 -keyout selfsigned.key \
            -out selfsigned.pem -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
        cat selfsigned.pem selfsigned.key > selfsigned-combined.pem
        cp ca.pem "cadir/$(openssl x509 -noout -subject_hash -in ca.pem).0"
    ) > "$STATE/pki.log" 2>&1
}

# Starts "$@" with stdin on a FIFO held open by a sleeper: the servers exit when it closes.
spawn() {
    local name="$1"; shift
    rm -f "$STATE/$name.in" "$STATE/$name.out"
    mkfifo "$STATE/$name.in"
    sleep infinity > "$STATE/$name.in" &
    echo $! > "$STATE/$name.holder"
    "$@" < "$STATE/$name.in" > "$STATE/$name.out" 2> "$STATE/$name.log" &
    echo $! > "$STATE/$name.pid"
}

# Waits for the READY line of a server and prints its key=value words.
await_ready() {
    local name="$1"
    for _ in $(seq 1 200); do
        if grep -q '^READY' "$STATE/$name.out" 2>/dev/null; then
            sed -n 's/^READY //p' "$STATE/$name.out" | head -1
            return 0
        fi
        kill -0 "$(cat "$STATE/$name.pid")" 2>/dev/null || break
        sleep 0.1
    done
    echo "servers: $name did not start; its log:" >&2
    cat "$STATE/$name.log" >&2
    return 1
}

free_udp_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
    [ -f "$STATE/env" ] && stop
    mkdir -p "$STATE/ftp" "$STATE/tftp"
    chmod 777 "$STATE/tftp"
    if [ ! -x "$HTTPD" ]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja > /dev/null
        cmake --build "$BUILD" --target durl_test_httpd > /dev/null
    fi
    make_pki
    local p="$STATE/pki"
    spawn httpd "$HTTPD" "$p/server.pem" "$p/server.key" "$p/ca.pem"
    spawn ftpd /usr/bin/python3 "$FTPD" "$STATE/ftp" "$p/selfsigned-combined.pem" "$STATE/ftp-commands.log"
    local http ftp
    http="$(await_ready httpd)"
    ftp="$(await_ready ftpd)"
    {
        for kv in $http $ftp; do
            echo "$(echo "${kv%%=*}" | tr '[:lower:]' '[:upper:]')_PORT=${kv#*=}"
        done
        echo "PKI=$p"
        echo "FTP_ROOT=$STATE/ftp"
    } > "$STATE/env.tmp"
    if [ "$(id -u)" -eq 0 ] && [ -x /usr/sbin/in.tftpd ]; then
        local port
        port="$(free_udp_port)"
        /usr/sbin/in.tftpd -L -a "127.0.0.1:$port" -s "$STATE/tftp" -c -p -u nobody < /dev/null \
            > /dev/null 2>&1 &
        echo $! > "$STATE/tftpd.pid"
        { echo "TFTP_PORT=$port"; echo "TFTP_ROOT=$STATE/tftp"; } >> "$STATE/env.tmp"
    fi
    mv "$STATE/env.tmp" "$STATE/env"
    status
}

stop() {
    for name in httpd ftpd; do
        [ -f "$STATE/$name.holder" ] && kill "$(cat "$STATE/$name.holder")" 2>/dev/null || true
        rm -f "$STATE/$name.holder" "$STATE/$name.in"
    done
    [ -f "$STATE/tftpd.pid" ] && kill "$(cat "$STATE/tftpd.pid")" 2>/dev/null || true
    rm -f "$STATE/tftpd.pid" "$STATE/env"
}

status() {
    if [ ! -f "$STATE/env" ]; then
        echo "servers: not running"
        return 0
    fi
    # shellcheck disable=SC1091
    . "$STATE/env"
    echo "http:   http://127.0.0.1:$HTTP_PORT/"
    echo "https:  https://127.0.0.1:$HTTPS_PORT/   (CA $PKI/ca.pem)"
    echo "mtls:   https://127.0.0.1:$MTLS_PORT/   (client $PKI/client-combined.pem)"
    echo "tls12:  https://127.0.0.1:$TLS12_PORT/   (TLS 1.2 and ECDHE suites only)"
    echo "ftp:    ftp://user:pass@127.0.0.1:$FTP_PORT/   (files in $FTP_ROOT/user)"
    echo "ftpes:  ftp://user:pass@127.0.0.1:$FTPES_PORT/ (AUTH TLS)"
    echo "ftps:   ftps://user:pass@127.0.0.1:$FTPS_PORT/ (implicit TLS, $PKI/selfsigned.pem)"
    [ -n "${TFTP_PORT:-}" ] && echo "tftp:   tftp://127.0.0.1:$TFTP_PORT/   (files in $TFTP_ROOT)"
    echo "env:    $STATE/env"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
