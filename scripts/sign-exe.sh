#!/usr/bin/env bash
# Signs a Windows executable in place with Authenticode (osslsigncode, SHA-256), with the
# deployment's code-signing certificate, given in the environment:
#   SIGN_CERT            the certificate chain (PEM), the signing certificate first
#   SIGN_KEY             its private key (PEM file), or with SIGN_PKCS11_MODULE the key's
#                        PKCS#11 URI on a hardware token (pkcs11:object=...;type=private)
#   SIGN_PASS_FILE       optional: a file holding the key's passphrase (or the token's PIN)
#   SIGN_PKCS11_MODULE   optional: the token's PKCS#11 module (e.g. opensc-pkcs11.so)
#   SIGN_PKCS11_ENGINE   optional: OpenSSL's PKCS#11 engine, when not found by itself
#   SIGN_TIMESTAMP_URL   optional: the CA's RFC 3161 timestamp server; a timestamped
#                        signature stays valid after the certificate expires
# usage: scripts/sign-exe.sh FILE.exe
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: SIGN_CERT=chain.pem SIGN_KEY=key.pem $0 FILE.exe" >&2
  exit 2
fi
: "${SIGN_CERT:?SIGN_CERT: the code-signing certificate chain (PEM)}"
: "${SIGN_KEY:?SIGN_KEY: its private key (PEM, or a PKCS#11 URI)}"
exe=$1

args=(sign -h sha256 -n "VEK Diagnostics" -certs "$SIGN_CERT" -key "$SIGN_KEY")
if [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  args+=(-pkcs11module "$SIGN_PKCS11_MODULE")
  if [ -n "${SIGN_PKCS11_ENGINE:-}" ]; then args+=(-pkcs11engine "$SIGN_PKCS11_ENGINE"); fi
fi
if [ -n "${SIGN_PASS_FILE:-}" ]; then args+=(-readpass "$SIGN_PASS_FILE"); fi
if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then args+=(-ts "$SIGN_TIMESTAMP_URL"); fi

# Signed beside the original, which is replaced only once the signature is whole.
signed=$(mktemp "$exe.signing.XXXXXX")
trap 'rm -f "$signed"' EXIT
rm -f "$signed"
osslsigncode "${args[@]}" -in "$exe" -out "$signed" >/dev/null
chmod --reference="$exe" "$signed"
mv -f "$signed" "$exe"
echo "signed $exe"
