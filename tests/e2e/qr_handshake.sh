# The handshake carried by QR images alone, then one message.
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"

out=$(as Alice invitation create Bob "$S_URL" --output qr)
expect_contains "$out" "QR code Alice-Bob.png created (invitation id: "
hand Alice Bob Alice-Bob.png
out=$(as Bob invitation check Alice-Bob.png)
expect_contains "$out" "Type       : invitation (STEP_1)"

as Bob invitation answer Alice-Bob.png "$S_URL" --output qr >/dev/null
hand Bob Alice Bob-Alice.png
out=$(as Alice invitation check Bob-Alice.png)
expect_contains "$out" "To accept, run: vesk invitation accept Bob-Alice.png"

as Alice invitation accept Bob-Alice.png --output qr >/dev/null
hand Alice Bob Alice-Bob-step3.png
out=$(as Bob invitation check Alice-Bob-step3.png)
expect_contains "$out" "To finalize, run: vesk invitation finalize Alice-Bob-step3.png"
out=$(as Bob invitation finalize Alice-Bob-step3.png)
expect_contains "$out" "Contact Alice is now fully activated"

for f in Alice-Bob.png Bob-Alice.png; do
  head -c 8 "$(home_of Bob)/$f" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "$f is not a PNG"
done

as Alice send Bob "seen by camera" >/dev/null 2>&1
out=$(as Bob)
expect_contains "$out" "Alice > seen by camera"
echo PASS
