# Each file-based invitation command takes one kind of exchange file; given
# another it says what the file is and which command takes it, and changes
# nothing (a reply given to answer used to make a contact with no name).
. "$(dirname "$0")/support/lib.sh"

start_server S
user_with_servers Alice "$S_URL"
user_with_servers Bob "$S_URL"
as Alice invitation create Bob s0 >/dev/null
hand Alice Bob Alice-Bob.vkiv
as Bob invitation answer Alice-Bob.vkiv s0 >/dev/null
hand Bob Alice Bob-Alice.vkiv
as Alice invitation accept Bob-Alice.vkiv >/dev/null
hand Alice Bob Alice-Bob-step3.vkiv
# A reply from someone who presents themselves under a name shaped like an
# invitation id is still a reply.
as Alice invitation create Carl s0 >/dev/null
hand Alice Bob Alice-Carl.vkiv
as Bob invitation answer Alice-Carl.vkiv s0 --my-nickname aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee >/dev/null
reply_uuid_named=$(cd "$(home_of Bob)" && ls aaaaaaaa-*.vkiv)

invitation="is an invitation (step 1)" reply="is a reply to an invitation (step 2)"
confirmation="is a confirmation (step 3)"
# who  command   file                  what it is      what to run
while read -r who cmd file what run; do
  before=$(as "$who" contact list)
  run "$who" invitation "$cmd" "$file"
  [ "$rc" = 1 ] || fail "invitation $cmd took $file ($rc): $out"
  expect_contains "$out" "$file ${!what}, not"
  expect_contains "$out" "run: vesk invitation $run $file"
  expect_eq "$(as "$who" contact list)" "$before"
done <<CASES
Bob   answer   Bob-Alice.vkiv        reply           accept
Bob   answer   Alice-Bob-step3.vkiv  confirmation    finalize
Alice accept   Alice-Bob.vkiv        invitation      answer
Alice accept   Alice-Bob-step3.vkiv  confirmation    finalize
Bob   finalize Alice-Bob.vkiv        invitation      answer
Bob   finalize Bob-Alice.vkiv        reply           accept
Bob   answer   $reply_uuid_named     reply           accept
CASES
ls "$(home_of Bob)"/*-.vkiv "$(home_of Bob)"/-*.vkiv 2>/dev/null && fail "a file named after an empty name"
echo PASS
