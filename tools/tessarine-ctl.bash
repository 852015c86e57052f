# bash completion for tessarine-ctl                                    -*- shell-script -*-

_tessarine_ctl() {
    local cur prev words cword
    _init_completion || return

    local commands="ping status clear-distress apply-update core-update logs help"
    local cmd="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            -*) ;;
            *) cmd="${words[i]}"; break ;;
        esac
    done

    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands --json --help -h" -- "$cur"))
        return
    fi

    case "$prev" in
        --timeout | -n | --since | --sha256 | --version)
            return ;;
        --level)
            COMPREPLY=($(compgen -W "error warn info debug trace" -- "$cur"))
            return ;;
    esac

    if [[ $cmd == help ]]; then
        # One command name, then nothing.
        [[ $prev == help ]] && COMPREPLY=($(compgen -W "${commands% help}" -- "$cur"))
        return
    fi

    local opts=""
    case "$cmd" in
        ping) opts="--version --json --help" ;;
        status) opts="--json --help" ;;
        clear-distress) opts="--json --help" ;;
        apply-update) opts="--wait --wait=grace --timeout --json --help" ;;
        core-update) opts="--sha256 --verify --wait --timeout --json --help" ;;
        logs) opts="-n -f --level --since --json --help" ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    if [[ $cmd == apply-update || $cmd == core-update ]]; then
        # The PATH: the first word after the command.
        local have_path="" j
        for ((j = i + 1; j < cword; j++)); do
            case "${words[j]}" in
                --sha256 | --timeout) ((j++)) ;;
                -*) ;;
                *) have_path=1 ;;
            esac
        done
        if [[ -z $have_path ]]; then
            _filedir
            return
        fi
    fi
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
} &&
    complete -F _tessarine_ctl tessarine-ctl
