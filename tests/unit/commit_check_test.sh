#!/bin/sh
# The commit check passes the messages that CONTRIBUTING.md's rules allow, our own imperative
# subjects among them (verbs that only look like a past tense, a plural or a gerund included),
# and names the rule that each bad one breaks: subjects and bodies from our own history.
set -eu
check=$1
message=$(mktemp)
trap 'rm -f "$message"' EXIT
body='\n\nWhat was wrong, and what the change means for users.\n'
status=0
# What the check must say (a piece of its words), or "passes"; then the message, with \n.
while IFS='	' read -r expected text; do
  printf '%b' "$text" > "$message"
  if said=$(sh "$check" --message "$message" 2>&1); then
    [ "$expected" = passes ] && continue
    echo "FAIL: passed, should say \"$expected\": $text" >&2
    status=1
  elif [ "$expected" = passes ]; then
    echo "FAIL: refused, should pass: $text: $said" >&2
    status=1
  else
    case $said in
      *"$expected"*) ;;
      *) echo "FAIL: should say \"$expected\": $text: $said" >&2; status=1 ;;
    esac
  fi
done <<CASES
passes	Read rule files in the helper's pieces in list$body
passes	Give the unit and end-to-end tests a CMakeLists.txt each$body
passes	Say once why a rule's port range grants nothing, for both families$body
passes	Pass the socket on as descriptor 0$body
passes	Process each notification once$body
passes	Address the helper by its full path$body
passes	Focus the lint output on what grants$body
passes	Alias the old option to the new one$body
passes	Embed the release date in the helpers$body
passes	Need no second lookup for a uid$body
passes	Bring the man page in line with the diagnostics$body
passes	Ping the helper before the first bind$body
passes	Split the piece reader: one cut, two callers$body
passes	Rewrap CONTRIBUTING.md at 96 columns$body
passes	Fix a leak in the supervisor\n\nA line that is exactly seventy-two characters long, as the rule allows x\n# a comment line, which git drops, may be as long as it likes to be, longer than 72\n\n
passes	Keep the version in one place (CMakeLists.txt), not five: 0.1.0 is read$body
passes	Let a subject of exactly seventy-two characters pass the check, as it is$body
the subject is 73 characters	Make a subject of exactly seventy-three characters fail the check, as is!$body
the subject is 78 characters	Lay out brindlet-policy's main file and the tools' tests as .clang-format says$body
a full stop	Fix the lint of names.$body
a capital letter	lint: write control characters in names as \\\\xHH$body
an area	Supervisor: take the hard descriptor limit for the binds it holds$body
an area	Seccomp tests: the job-control stand-in's signal results are dropped$body
an area	README: making the user, Python for the example, deps.sh --package$body
not with a verb in the imperative	The crash library asks for GNU declarations from CMake$body
not with a verb in the imperative	An account found by its user ID alone, where the ID is what is known$body
a past tense	Fixed the supervisor's descriptor limit$body
a past tense	Made the report line never wait$body
a third person or a plural	Adds a decimal reader$body
a third person or a plural	Explanations name what granted, and say in a few words what stands now$body
a third person or a plural	Targets that landed meanwhile take their flags from the interface target$body
a gerund	Purging the package takes brindlet-policy's edit lock too$body
the second line is not blank	Fix the supervisor's limit\nand say why on the next line\n
no body	Lay out the private mounts and example unit tests as clang-format does\n
line 3 is 73 characters	Give the benchmark figures a document of their own\n\nA body line of seventy-three characters is one too many for the rule, xy.\n
the subject is empty	\n\nA body without a subject.\n
CASES
exit $status
