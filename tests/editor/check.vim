" Run by editor_test.sh in Vim's batch mode: the file opened must get the
" filetype tal, and every instruction line's mnemonic the group talMnemonic.
" Writes the faults, one a line, to the file named by g:out.
let s:bad = []
if &filetype !=# 'tal'
  call add(s:bad, 'filetype is "' . &filetype . '", not tal')
endif
for s:lnum in range(1, line('$'))
  let s:m = matchstrpos(getline(s:lnum), '^    \zs[a-z]\+')
  if s:m[0] !=# ''
    let s:name = synIDattr(synID(s:lnum, s:m[1] + 1, 1), 'name')
    if s:name !=# 'talMnemonic'
      call add(s:bad, s:lnum . ': ' . s:m[0] . ' is "' . s:name . '"')
    endif
  endif
endfor
call writefile(s:bad, g:out)
qall!
