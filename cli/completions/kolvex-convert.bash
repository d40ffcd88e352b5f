# bash completion for kolvex-convert
_kolvex_convert()
{
    local cur prev words cword split
    _init_completion -s || return

    local formats="BMP GIF JPG PNG MNG ICO TIF TGA PCX WBMP WMF JBG JP2 JPC PGX PNM RAS SKA RAW"
    case $prev in
        -t | --target)
            # A list: complete the name after the last comma, keeping what comes before it.
            local done="" last=$cur
            if [[ $cur == *,* ]]; then
                done=${cur%,*},
                last=${cur##*,}
            fi
            COMPREPLY=($(compgen -P "$done" -W "$formats" -- "${last^^}"))
            return
            ;;
        -j | --jobs)
            COMPREPLY=($(compgen -W "1 2 4 $(nproc 2>/dev/null)" -- "$cur"))
            return
            ;;
        --files-from)
            _filedir
            return
            ;;
        --output-dir)
            _filedir -d
            return
            ;;
        --report)
            COMPREPLY=($(compgen -W "jsonl" -- "$cur"))
            return
            ;;
        --colour)
            COMPREPLY=($(compgen -W "srgb" -- "$cur"))
            return
            ;;
        --quality)
            COMPREPLY=($(compgen -W "50 75 90 95 100" -- "$cur"))
            return
            ;;
        --tiff-compression)
            COMPREPLY=($(compgen -W "none deflate lzw jpeg" -- "$cur"))
            return
            ;;
        --memory-limit)
            COMPREPLY=($(compgen -W "512M 1G 2G 4G" -- "$cur"))
            return
            ;;
        --strip)
            COMPREPLY=($(compgen -W "gps all" -- "$cur"))
            return
            ;;
        -h | --help | --version)
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-t --target -j --jobs --files-from -0 --null --output-dir
            --report -q --quiet --no-reduce --gif-truecolour --lossless --colour --keep-tree --base --include-outputs --verify
            --quality --tiff-compression --memory-limit --keep-orientation --strip -h --help --version" -- "$cur"))
        return
    fi
    _filedir
} &&
    complete -F _kolvex_convert kolvex-convert
