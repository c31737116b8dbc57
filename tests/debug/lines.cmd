break 15
break 16
break show.tasm:2
break lib/show.tasm:5
b incl.tasm:9
break show.tasm:99
break nope.tasm:1
break lib:1
list show.tasm:4
list 15
continue
list
step
continue
step
list
break 6
info breakpoints
info source
list incl.tasm:1
list
list
list
until 6
continue
