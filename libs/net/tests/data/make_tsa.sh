#!/usr/bin/env bash
# Builds a throw-away time-stamping authority in the given directory with the openssl
# tool: a root, an intermediate, an EC P-384 stamping certificate issued by the root, an
# RSA one issued by the intermediate, a twin of the first without extended key usage,
# and an unrelated authority; six intermediates in a row and two that may not issue
# certificates, with stamping certificates under them. Certificates are also written as DER.
set -euo pipefail
cd "$1"
ext() { printf '%s\n' "$@" > "$2.ext"; }
quiet() { "$@" >/dev/null 2>&1; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 -sha256 \
  -subj "/CN=Test Root" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout other_root.key -out other_root.pem -days 3650 -sha256 \
  -subj "/CN=Other Root" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=critical,timeStamping\n' > tsa.ext
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n' > noeku.ext

issue() {  # name key-spec issuer serial extfile subject
  local name=$1 issuer=$3 serial=$4 extfile=$5 subject=$6
  if [ ! -f "$name.key" ]; then quiet openssl genpkey $2 -out "$name.key"; fi
  quiet openssl req -new -key "$name.key" -out "$name.csr" -subj "$subject"
  quiet openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -set_serial "$serial" \
    -out "$name.pem" -days 3650 -sha256 -extfile "$extfile"
}
issue inter "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" root 11 ca.ext "/CN=Test Intermediate"
issue tsa "-algorithm EC -pkeyopt ec_paramgen_curve:P-384" root 21 tsa.ext "/CN=Test TSA"
cp tsa.key noeku.key
issue noeku "" root 21 noeku.ext "/CN=Test TSA"
issue tsa2 "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" inter 31 tsa.ext "/CN=Test TSA Two"
issue other "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" other_root 41 tsa.ext "/CN=Other TSA"

for c in root inter tsa noeku tsa2 other other_root; do openssl x509 -in "$c.pem" -outform DER -out "$c.der"; done
echo 01 > serial
for s in tsa tsa2 other; do
  cat >> tsa.cnf <<CNF
[ $s ]
serial = ./serial
crypto_device = builtin
signer_cert = ./$s.pem
signer_key = ./$s.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
done

# Six EC intermediates in a row under the root, stamping certificates under the fifth and
# the sixth; and stamping certificates under an intermediate that is no CA and under one
# whose key usage leaves out keyCertSign.
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign,cRLSign\n' > notca.ext
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,cRLSign\n' > nocertsign.ext
ec="-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
issuer=root
for i in 1 2 3 4 5 6; do
  issue "chain$i" "$ec" "$issuer" "5$i" ca.ext "/CN=Chain $i"
  issuer="chain$i"
done
issue notca "$ec" root 61 notca.ext "/CN=Not A CA"
issue nocertsign "$ec" root 62 nocertsign.ext "/CN=No Certificate Signing"
issue deep5 "$ec" chain5 71 tsa.ext "/CN=Five Below"
issue deep6 "$ec" chain6 72 tsa.ext "/CN=Six Below"
issue undernotca "$ec" notca 73 tsa.ext "/CN=Under Not A CA"
issue undernocertsign "$ec" nocertsign 74 tsa.ext "/CN=Under No Certificate Signing"
for c in chain1 chain2 chain3 chain4 chain5 chain6 notca nocertsign deep5 deep6 undernotca undernocertsign; do
  openssl x509 -in "$c.pem" -outform DER -out "$c.der"
  cat >> tsa.cnf <<CNF
[ $c ]
serial = ./serial
crypto_device = builtin
signer_cert = ./$c.pem
signer_key = ./$c.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
done
