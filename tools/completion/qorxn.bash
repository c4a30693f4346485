# bash completion for xnserve and xnwalk: their options, as each program's
# --help lists them, and file names where an option takes a file.
_qorxn_complete() {
  local cur prev program options
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  program="${COMP_WORDS[0]}"
  case "$prev" in
    --servers-file | --parent-file | --tls-ca | --tls-cert | --tls-key | --tls-client-ca | --users | \
      --metrics-tls-cert | --metrics-tls-key | --metrics-token-file | --load | --plugin-dir | \
      --config | --log-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0
      ;;
  esac
  if [[ "$cur" == -* ]]; then
    # The options the program itself lists, so the completion never drifts from it.
    options=$("$program" --help 2>/dev/null | grep -oE '(^|[ ,])--?[a-z][a-z-]*' | tr -d ' ,' | sort -u)
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  fi
  return 0
}
complete -o default -F _qorxn_complete xnserve xnwalk
