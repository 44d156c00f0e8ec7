# fish completion for veska: commands, their options, and file or folder
# names where an option takes one. Installed as veska.fish in a folder of
# $fish_complete_path.

set -l commands info convert segment rotate cut presenter help

function __veska_using
    set -l words (commandline -opc)
    test (count $words) -ge 2; and contains -- $words[2] $argv
end

function __veska_segment_action
    set -l words (commandline -opc)
    test (count $words) -ge 3; and test $words[2] = segment; and contains -- $words[3] $argv
end

complete -c veska -f
complete -c veska -n "not __fish_seen_subcommand_from $commands" -l help -d 'print the help'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -l version -d 'print the version'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -a info -d 'what each file is and what converting it gives'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -a convert -d 'marker-shifted and bitmap-wrapped files to .jpg'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -a segment -d 'read or replace the tagged segment of a file'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -a rotate -d 'turn a BMP picture a quarter turn clockwise'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -a cut -d 'cut a rectangle out of a 24-bit BMP picture'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -a presenter -d 'write a presenter description'
complete -c veska -n "not __fish_seen_subcommand_from $commands" -a help -d 'the help of a command'
complete -c veska -n "__veska_using help" -a "info convert segment rotate cut presenter"
complete -c veska -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'print the help'
complete -c veska -n "__fish_seen_subcommand_from info convert segment rotate cut presenter" -l version -d 'print the version'

# info
complete -c veska -n "__veska_using info" -F
complete -c veska -n "__veska_using info" -s r -l recursive -d 'every entry of each folder and its subfolders'
complete -c veska -n "__veska_using info" -s P -l no-dereference -d 'with -r: do not follow links to folders'
complete -c veska -n "__veska_using info" -l code -x -d 'also look for the tagged segment with this marker code'
complete -c veska -n "__veska_using info" -l json -d 'one JSON object per file and line'

# convert
complete -c veska -n "__veska_using convert" -F
complete -c veska -n "__veska_using convert" -s r -l recursive -d 'walk the folders among the inputs'
complete -c veska -n "__veska_using convert" -s P -l no-dereference -d 'with -r: do not follow links to folders'
complete -c veska -n "__veska_using convert" -s n -l dry-run -d 'plan everything, write nothing'
complete -c veska -n "__veska_using convert" -s v -l verbose -d 'a line per entry'
complete -c veska -n "__veska_using convert" -s q -l quiet -d 'nothing but the errors'
complete -c veska -n "__veska_using convert" -s p -d 'the outputs keep the times of their inputs'
complete -c veska -n "__veska_using convert" -l preserve -x -a 'timestamps mode all' -d 'what the outputs keep of their inputs'
complete -c veska -n "__veska_using convert" -l second -d 'the second picture of a marker-shifted file'
complete -c veska -n "__veska_using convert" -l force -d 'replace existing outputs'
complete -c veska -n "__veska_using convert" -l skip-existing -d 'leave existing outputs alone'
complete -c veska -n "__veska_using convert" -s j -l jobs -x -d 'convert N files at a time'
complete -c veska -n "__veska_using convert" -l memory -x -d 'the bytes the jobs in flight hold at most (512M, 2G)'
complete -c veska -n "__veska_using convert" -s o -l output -r -F -d 'the output file, or - for standard output'
complete -c veska -n "__veska_using convert" -s d -l dir -x -a '(__fish_complete_directories)' -d 'the output folder'

# segment
complete -c veska -n "__veska_using segment; and not __fish_seen_subcommand_from get set" -a get -d 'write the data of a tagged segment'
complete -c veska -n "__veska_using segment; and not __fish_seen_subcommand_from get set" -a set -d 'store data as a tagged segment'
complete -c veska -n "__veska_segment_action get set" -F
complete -c veska -n "__veska_segment_action get set" -l code -x -d 'the marker code'
complete -c veska -n "__veska_segment_action get set" -l force -d 'replace an existing output, or write into a file that is no JPEG file'
complete -c veska -n "__veska_segment_action get" -s o -l output -r -F -d 'the file for the data'
complete -c veska -n "__veska_segment_action set" -l data -r -F -d 'the new data: the bytes of a file'
complete -c veska -n "__veska_segment_action set" -l text -x -d 'the new data: a text'

# rotate and cut
complete -c veska -n "__veska_using rotate cut" -F
complete -c veska -n "__veska_using rotate cut" -s o -l output -r -F -d 'the output file'
complete -c veska -n "__veska_using rotate cut" -l force -d 'replace an existing output'
complete -c veska -n "__veska_using rotate" -l turns -x -d 'quarter turns clockwise'
complete -c veska -n "__veska_using cut" -l rect -x -d 'the rectangle LEFT,TOP,RIGHT,BOTTOM'

# presenter
complete -c veska -n "__veska_using presenter" -F
complete -c veska -n "__veska_using presenter" -s o -l output -r -F -d 'the description file'
complete -c veska -n "__veska_using presenter" -l print -d 'write the description to standard output'
complete -c veska -n "__veska_using presenter" -l force -d 'replace an existing file'
complete -c veska -n "__veska_using presenter" -l file -r -F -d 'a media file name, whatever it holds'
