#!/bin/sh
# Judges the messages of the commits made since the base that .ci/commit-base records (the last
# commit before the rules were checked; history up to it is never judged) by CONTRIBUTING.md's
# rules: a subject in the imperative, capitalised, of 72 characters at most, without a trailing
# full stop or an "Area: " prefix; a blank second line; a body, whose lines are 72 characters at
# most. Prints each problem and fails when there is one. Where there is no git repository (a
# release tarball) it says so and passes.
#
#   sh scripts/commit-check.sh                 the commits from the base to HEAD
#   sh scripts/commit-check.sh --message FILE  one message, as a commit-msg hook gets it
set -eu
cd "$(dirname "$0")/.."

# Reads a message on stdin, prints its problems, one a line. The imperative is judged by the
# first word alone, by what an imperative verb is not: a past tense ("Fixed", "Made"), a third
# person or a plural ("Adds", "Tests"), a gerund ("Adding") or a word that starts a noun phrase
# ("The", "This"). Verbs that only look like those ("Pass", "Focus", "Embed", "Need", "Bring")
# are imperatives.
judge() {
  awk '
    function problem(text) { print text }
    NR == 1 {
      subject = $0
      if (subject == "") { problem("the subject is empty"); next }
      if (length(subject) > 72)
        problem("the subject is " length(subject) " characters, more than 72")
      if (subject ~ /\.$/)
        problem("the subject ends with a full stop")
      if (subject !~ /^[A-Z]/)
        problem("the subject does not start with a capital letter")
      if (subject ~ /^[^ ]+( [^ ]+)?: /)
        problem("the subject starts with an area (\"Area: \"); say what the commit does instead")
      word = tolower(subject)
      sub(/[^a-z].*/, "", word)
      past = " made kept said wrote gave took ran began got went brought built sent thought caught " \
             "taught held told sold stood understood won lost meant felt spent did undid chose drove " \
             "spoke broke stole woke knew grew threw drew flew came became rebuilt rewrote "
      noun = " the a an this that these those it its our their my new now no not more less all " \
             "every each some only also why how what when where which who "
      ed = " embed imbed shed shred wed "
      ing = " bring sing ring sting string swing wring cling fling sling spring ping wing "
      if (index(noun, " " word " "))
        problem("the subject starts with \"" word "\", not with a verb in the imperative (\"Add\", \"Make\", \"Keep\")")
      else if (index(past, " " word " ") || (word ~ /ed$/ && word !~ /eed$/ && !index(ed, " " word " ")))
        problem("the subject starts with a past tense (\"Fixed\"), not with a verb in the imperative (\"Fix\")")
      else if (word ~ /ing$/ && !index(ing, " " word " "))
        problem("the subject starts with a gerund (\"Adding\"), not with a verb in the imperative (\"Add\")")
      else if (word ~ /s$/ && word !~ /(ss|us)$/ && (word !~ /as$/ || word == "has" || word == "was"))
        problem("the subject starts with a third person or a plural (\"Adds\", \"Tests\"), not with a verb in the imperative (\"Add\")")
      next
    }
    NR == 2 && $0 != "" { problem("the second line is not blank") }
    NR >= 2 && $0 != "" { body = 1 }
    NR >= 2 && length($0) > 72 { problem("line " NR " is " length($0) " characters, more than 72") }
    END { if (NR > 0 && !body) problem("there is no body saying why") }
  '
}

# What git keeps of a message written in an editor: no comment lines, no trailing blank lines.
clean() { sed -e '/^#/d' | sed -e ':a' -e '/^\n*$/{$d;N;ba' -e '}'; }

if [ "${1:-}" = --message ]; then
  [ $# = 2 ] || { echo "usage: commit-check.sh [--message FILE]" >&2; exit 2; }
  problems=$(clean < "$2" | judge)
  [ -z "$problems" ] && exit 0
  echo "$problems" | sed 's/^/commit-check: /' >&2
  exit 1
fi
[ $# = 0 ] || { echo "usage: commit-check.sh [--message FILE]" >&2; exit 2; }

if ! command -v git > /dev/null 2>&1 || ! git rev-parse --git-dir > /dev/null 2>&1; then
  echo "commit-check: no git repository here (a release tarball?): no commits to judge"
  exit 0
fi
base=$(cat .ci/commit-base)
range="$base..HEAD"
if ! git cat-file -e "$base^{commit}" 2> /dev/null; then
  # A shallow clone that stops short of the base holds only commits made after it, since the
  # base is an ancestor of HEAD: all of them are judged. Any other clone without it is broken.
  if [ "$(git rev-parse --is-shallow-repository)" != true ]; then
    echo "commit-check: FAIL: the base commit $base is not in this history" >&2
    exit 1
  fi
  range=HEAD
fi
status=0
count=0
for commit in $(git rev-list --no-merges --reverse "$range"); do
  count=$((count + 1))
  problems=$(git show -s --format=%B "$commit" | clean | judge)
  [ -n "$problems" ] || continue
  status=1
  subject=$(git show -s --format=%s "$commit")
  echo "commit-check: $(git rev-parse --short "$commit") \"$subject\":" >&2
  echo "$problems" | sed 's/^/  /' >&2
done
[ "$status" = 0 ] && echo "commit-check: the $count commits since $(git rev-parse --short "$base" 2> /dev/null || echo "${base%"${base#???????}"}") follow CONTRIBUTING.md's rules"
exit "$status"
