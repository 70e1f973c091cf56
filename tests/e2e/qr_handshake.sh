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

# Only the exact "qr" makes images: answer and accept write .vkiv files for
# any other value, each with one warning line.
user_with_servers Carol "$S_URL"
as Alice invitation create Carol "$S_URL" >/dev/null
hand Alice Carol Alice-Carol.vkiv
err=$(as Carol invitation answer Alice-Carol.vkiv "$S_URL" --output QR 2>&1 >/dev/null)
expect_eq "$(grep -c '"QR" is not "qr": writing a .vkiv file' <<<"$err")" 1
hand Carol Alice Carol-Alice.vkiv
err=$(as Alice invitation accept Carol-Alice.vkiv --output png 2>&1 >/dev/null)
expect_eq "$(grep -c '"png" is not "qr": writing a .vkiv file' <<<"$err")" 1
hand Alice Carol Alice-Carol-step3.vkiv
expect_contains "$(as Carol invitation finalize Alice-Carol-step3.vkiv)" "Contact Alice is now fully activated"
[ -z "$(ls "$(home_of Alice)"/*Carol*.png "$(home_of Carol)"/*.png 2>/dev/null)" ] || fail "a PNG for a value other than qr"
echo PASS
