#!/usr/bin/env bash
# generate.sh OUT_DIR EMULATOR tal=PATH tal-run=PATH ...: writes the shell
# completions of tal and its tools, from their own option tables (each
# tool's --list-options, through EMULATOR in a cross build, else EMULATOR
# is empty), so that no option can be missing from them:
#
#   OUT_DIR/bash/tal        the bash functions of every command; complete -F
#   OUT_DIR/bash/tal-run    ... for each tool, a line that reads the first
#                           (bash-completion loads a command's file by name)
#   OUT_DIR/zsh/_tal        the zsh functions (#compdef of every command)
#
# Run by the build (tools/completions/CMakeLists.txt).
set -euo pipefail
out=$1
read -r -a emulator <<<"$2"
shift 2
mkdir -p "$out/bash" "$out/zsh"

# The function name of a command: tal-run -> _tal_run.
fname() { echo "_${1//-/_}"; }
# Text in single quotes, for the shells.
squote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
# An explanation in zsh's [...]: brackets and colons escaped.
zdesc() {
  local s=${1//\\/\\\\}
  s=${s//[/\\[}
  s=${s//]/\\]}
  s=${s//:/\\:}
  printf '%s' "$s"
}

bash_file=$out/bash/tal.tmp
zsh_file=$out/zsh/_tal.tmp
names=()
for pair in "$@"; do names+=("${pair%%=*}"); done

cat >"$bash_file" <<'EOF'
# bash completion for tal and its tools, generated from their option tables
# (tools/completions/generate.sh): edits here are lost.

# _tal_complete OPTIONS WITH_ARGUMENT FILE_ARGUMENT PATTERN FOLDER_ARGUMENT:
# options after "-"; nothing after an option that takes a value, files
# after one that takes a file, folders after one that takes a folder; else
# the files that PATTERN matches, and folders.
_tal_complete() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if [[ " $3 " == *" $prev "* ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  elif [[ " $5 " == *" $prev "* ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
  elif [[ " $2 " == *" $prev "* ]]; then
    :
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
  else
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -X "!$4" -- "$cur"; compgen -d -- "$cur")
  fi
}
EOF

{
  echo "#compdef ${names[*]}"
  echo "# zsh completion for tal and its tools, generated from their option tables"
  echo "# (tools/completions/generate.sh): edits here are lost."
} >"$zsh_file"

commands=()  # of tal: "NAME TOOL ABOUT"
for pair in "$@"; do
  name=${pair%%=*}
  tool=${pair#*=}
  # Fields apart by a byte that is no blank, so that an empty one stays.
  list=$("${emulator[@]}" "$tool" --list-options | tr '\t' '\037')
  words=() valued=() files=() folders=() specs=() pattern='*'
  while IFS=$'\037' read -r kind a b c; do
    case $kind in
      arguments)
        case $a in
          *.bin) pattern='*.bin' ;;
          *.tasm) pattern='*.tasm' ;;
        esac
        ;;
      option)
        read -r -a opts <<<"$a"
        words+=("${opts[@]}")
        [ -n "$b" ] && valued+=("${opts[@]}")
        [ "$b" = FILE ] && files+=("${opts[@]}")
        [ "$b" = DIR ] && folders+=("${opts[@]}")
        action=''
        if [ -n "$b" ]; then
          action=":$(zdesc "$b"):"
          [ "$b" = FILE ] && action+='_files'
          [ "$b" = DIR ] && action+='_files -/'
        fi
        exclusive=''
        ((${#opts[@]} > 1)) && exclusive="(${opts[*]})"
        for o in "${opts[@]}"; do
          # A long option's value may follow "=" too (--max-steps=10).
          eq=''
          [[ -n $b && $o == --* ]] && eq='='
          specs+=("$(squote "$exclusive$o$eq[$(zdesc "$c")]$action")")
        done
        ;;
      command) commands+=("$a"$'\037'"$b"$'\037'"$c") ;;
    esac
  done <<<"$list"

  f=$(fname "$name")
  if [ "$name" != tal ]; then
    {
      echo
      echo "$f() {"
      echo "  _tal_complete $(squote "${words[*]}") $(squote "${valued[*]}") $(squote "${files[*]}") $(squote "$pattern") \\"
      echo "    $(squote "${folders[*]}")"
      echo "}"
      echo "complete -F $f $name"
    } >>"$bash_file"
    {
      echo
      echo "$f() {"
      echo "  _arguments -S \\"
      for s in "${specs[@]}"; do echo "    $s \\"; done
      echo "    $(squote "*:file:_files -g \"$pattern\"")"
      echo "}"
    } >>"$zsh_file"
    printf '# bash completion for %s: the functions are in the file tal beside this one.\n. "${BASH_SOURCE[0]%%/*}/tal"\n' \
      "$name" >"$out/bash/$name.tmp"
    mv "$out/bash/$name.tmp" "$out/bash/$name"
  else
    tal_words=("${words[@]}")
    tal_specs=("${specs[@]}")
  fi
done

# tal: a command, then that command's words as its tool takes them.
{
  cmds='' cases=''
  for c in "${commands[@]}"; do
    IFS=$'\037' read -r cname ctool _ <<<"$c"
    cmds+="$cname "
    cases+="    $cname) $(fname "$ctool") ;;"$'\n'
  done
  echo
  echo "_tal() {"
  echo "  local cur=\${COMP_WORDS[COMP_CWORD]}"
  echo "  if ((COMP_CWORD == 1)); then"
  echo "    mapfile -t COMPREPLY < <(compgen -W $(squote "${cmds}help ${tal_words[*]}") -- \"\$cur\")"
  echo "    return"
  echo "  fi"
  echo "  local command=\${COMP_WORDS[1]}"
  echo "  COMP_WORDS=(\"tal-\$command\" \"\${COMP_WORDS[@]:2}\")"
  echo "  ((COMP_CWORD -= 1))"
  echo "  case \$command in"
  printf '%s' "$cases"
  echo "    help) ((COMP_CWORD == 1)) && mapfile -t COMPREPLY < <(compgen -W $(squote "$cmds") -- \"\$cur\") ;;"
  echo "    *) COMPREPLY=() ;;"
  echo "  esac"
  echo "}"
  echo "complete -F _tal tal"
} >>"$bash_file"

{
  echo
  echo "_tal() {"
  echo "  local curcontext=\$curcontext state line"
  echo "  local -a commands"
  echo "  commands=("
  for c in "${commands[@]}"; do
    IFS=$'\037' read -r cname _ cabout <<<"$c"
    echo "    $(squote "$cname:$cabout")"
  done
  echo "    'help:list the commands, or print a command'\\''s --help'"
  echo "  )"
  echo "  _arguments -C \\"
  for s in "${tal_specs[@]}"; do echo "    $s \\"; done
  echo "    '1:command:->command' \\"
  echo "    '*::arguments:->arguments'"
  echo "  case \$state in"
  echo "    command) _describe command commands ;;"
  echo "    arguments)"
  echo "      case \$words[1] in"
  for c in "${commands[@]}"; do
    IFS=$'\037' read -r cname ctool _ <<<"$c"
    echo "        $cname) $(fname "$ctool") ;;"
  done
  echo "        help) _describe command commands ;;"
  echo "      esac"
  echo "      ;;"
  echo "  esac"
  echo "}"
  echo
  echo "case \$service in"
  for n in "${names[@]}"; do echo "  $n) $(fname "$n") \"\$@\" ;;"; done
  echo "esac"
} >>"$zsh_file"

mv "$bash_file" "$out/bash/tal"
mv "$zsh_file" "$out/zsh/_tal"
