#!/bin/sh
# The reference for bench_oss_upload: uploads every file of a folder with one `curl -T` each, signed
# with the store's version-1 header signature (openssl), Content-MD5 included as the client sends it.
# usage: oss_curl_put.sh <endpoint http://host:port> <bucket> <key id> <secret file> <folder>
set -eu
endpoint=$1 bucket=$2 keyid=$3 secret=$(cat "$4") folder=$5
for f in "$folder"/*; do
    key=$(basename "$f")
    md5=$(openssl dgst -md5 -binary "$f" | base64)
    date=$(LC_ALL=C TZ=GMT date '+%a, %d %b %Y %H:%M:%S GMT')
    type=video/mp4
    sig=$(printf 'PUT\n%s\n%s\n%s\n/%s/%s' "$md5" "$type" "$date" "$bucket" "$key" |
          openssl dgst -sha1 -hmac "$secret" -binary | base64)
    curl -sS -f -o /dev/null -T "$f" -H "Expect:" -H "Date: $date" -H "Content-Type: $type" \
         -H "Content-MD5: $md5" -H "Authorization: OSS $keyid:$sig" "$endpoint/$bucket/$key"
done
