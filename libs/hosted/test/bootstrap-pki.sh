#!/bin/sh
# Test certificates of the signed bootstrap configurations, made with the
# openssl command; no key is kept in the tree.
#
#   bootstrap-pki.sh make DIR          vendor CA, intermediate and signing
#                                      leaves (NAME.pem, NAME.key) in DIR
#   bootstrap-pki.sh sign KEY IN OUT   RSA-PSS/SHA-256 signature of IN
#
# Leaves: signer (good), other (from another CA), expired, clientonly (no
# serverAuth); every leaf names localhost and 127.0.0.1.
set -e
case $1 in
sign)
  exec openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
    -sign "$2" -out "$4" "$3"
  ;;
make) ;;
*)
  echo "usage: $0 make DIR | sign KEY IN OUT" >&2
  exit 2
  ;;
esac
mkdir -p "$2"
cd "$2"
cat > ext.cnf << 'X'
[ca]
default_ca = d
[d]
database = index.txt
new_certs_dir = .
serial = serial
policy = p
unique_subject = no
copy_extensions = none
[p]
commonName = optional
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[leaf]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[clientonly]
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
X
: > index.txt
echo 1000 > serial
NOW=20190101000000Z
LATER=20991231000000Z
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2> /dev/null; }
req() { openssl req -new -config ext.cnf -key "$1.key" -subj "$2" -out "$1.csr"; }
selfsign() { # name subject
  key "$1"
  req "$1" "$2"
  openssl ca -batch -notext -selfsign -config ext.cnf -keyfile "$1.key" -in "$1.csr" -out "$1.pem" \
    -extfile ext.cnf -extensions ca_ext -md sha256 -startdate $NOW -enddate $LATER 2> /dev/null
}
sign() { # name subject issuer extensions start end
  key "$1"
  req "$1" "$2"
  openssl ca -batch -notext -config ext.cnf -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" -out "$1.pem" \
    -extfile ext.cnf -extensions "$4" -md sha256 -startdate "$5" -enddate "$6" 2> /dev/null
}
selfsign ca "/CN=DuvuduZozave Test Root"
sign inter "/CN=DuvuduZozave Test Intermediate" ca ca_ext $NOW $LATER
sign signer "/CN=localhost" inter leaf $NOW $LATER
sign expired "/CN=localhost" inter leaf 20200101000000Z 20210101000000Z
sign clientonly "/CN=localhost" inter clientonly $NOW $LATER
selfsign otherca "/CN=Other Test Root"
sign other "/CN=localhost" otherca leaf $NOW $LATER
touch done
