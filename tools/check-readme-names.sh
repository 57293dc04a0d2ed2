#!/usr/bin/env bash
# Fails when a README names what the source tree no longer has: a file
# (`name.cpp`, `dir/name.h`, `tools/x.sh`; found by its path from the README's
# folder or the top, or else by its name anywhere), a routine, type or
# other identifier in code form (`UdfSomething`, `CMainFrame`,
# `VCB_STATE_READ_ONLY`; found as a word in a tracked file that is not a
# README), a script a command runs (`bash tools/x.sh`) or a program of the
# build (`build/bin/x`, an executable target or output name). What the
# READMEs say of them is left to people.
#   bash tools/check-readme-names.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-readme-names: not a git work tree (its list of files is needed): nothing checked" >&2
  exit 0
fi
files=$(git ls-files)
readmes=$(grep -E '(^|/)README\.md$' <<<"$files")
# Lookups without a process each: the tree's paths and file names.
declare -A have_path have_name have_program have_word
while IFS= read -r f; do
  have_path[$f]=1
  have_name[${f##*/}]=1
done <<<"$files"
# Executable targets and output names of the build.
programs=$(git ls-files -- 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' | xargs cat |
  grep -oE '(add_executable\(|OUTPUT_NAME +)[A-Za-z0-9_.-]+' | sed -E 's/.*[( ]//' | sort -u)
while IFS= read -r p; do have_program[$p]=1; done <<<"$programs"

# The words of the READMEs' test filters (ctest -R): test names.
test_words=$(xargs grep -ohE "ctest [^\`]*-R *('[^']*'|\"[^\"]*\"|[^ \`'\"]*)" <<<"$readmes" |
  sed -E 's/.*-R *//' | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u || true)
failed=0
checked=0
report() {
  echo "$1: $2" >&2
  failed=1
}
# Words of code form in `backticks`: identifiers with a capital after their
# first letter (CamelCase, or CAPITALS_WITH_UNDERSCORES); plain words,
# program names and snake_case (targets, counters) are not checked here,
# nor test names, which check-readme-filters.sh checks against a build.
identifiers() {
  grep -oE '`[A-Za-z_][A-Za-z0-9_]*(\(\))?`' "$1" | tr -d '`()' |
    grep -E '^[A-Za-z][A-Za-z0-9_]*[A-Z][A-Za-z0-9_]*$' | grep -E '[a-z_]' |
    grep -vxF -f <(printf '%s\n' "$test_words") | sort -u || true
}
# Paths and file names in `backticks` with a source or script extension.
paths() {
  grep -oE '`[A-Za-z0-9_./-]+\.(cpp|h|sh|cmake|md|py|rc|in)`' "$1" | tr -d '`' | sort -u || true
}
# Scripts and programs that a command of the README runs.
commands() {
  grep -oE '(bash +tools/[A-Za-z0-9_.-]+\.sh|build[a-z-]*/bin/[A-Za-z0-9_.-]+)' "$1" | sort -u || true
}

pairs=$(mktemp)
trap 'rm -f "$pairs"' EXIT
while IFS= read -r readme; do
  dir=$(dirname "$readme")
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    checked=$((checked + 1))
    # From the README's folder, from the top, or (a bare name, or a path
    # given from a folder between) by where it ends.
    [ -n "${have_path[$dir/$name]:-}" ] || [ -n "${have_path[$name]:-}" ] && continue
    if [ -n "${have_name[${name##*/}]:-}" ] && grep -qE -- "(^|/)${name//./\\.}\$" <<<"$files"; then continue; fi
    report "$readme" "\`$name\` is no file of the tree"
  done < <(paths "$readme")
  while IFS= read -r command; do
    [ -n "$command" ] || continue
    checked=$((checked + 1))
    case $command in
      bash*) script=${command##* }
             [ -n "${have_path[$script]:-}" ] || report "$readme" "\`$command\`: there is no $script" ;;
      *) program=${command##*/}
         [ -n "${have_program[$program]:-}" ] || report "$readme" "\`$command\`: the build makes no program $program" ;;
    esac
  done < <(commands "$readme")
  while IFS= read -r word; do
    [ -n "$word" ] && printf '%s\t%s\n' "$readme" "$word"
  done < <(identifiers "$readme") >>"$pairs"
done <<<"$readmes"
# One search of the tree, READMEs left out, for every word at once.
while IFS= read -r word; do
  [ -n "$word" ] && have_word[$word]=1
done < <(cut -f2 "$pairs" | sort -u | git grep -ohwF -f - -- . ':(exclude)README.md' ':(exclude)*/README.md' | sort -u)
while IFS=$'\t' read -r readme word; do
  checked=$((checked + 1))
  [ -n "${have_word[$word]:-}" ] || report "$readme" "\`$word\` is named in no source file"
done <"$pairs"
[ "$failed" -eq 0 ] && echo "check-readme-names: the $checked files, commands and names the READMEs give exist"
exit "$failed"
