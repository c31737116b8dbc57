display i
display acc
disp nothing
display
info display
advance loop
until
next
until
until 21
until
start
advance down
advance base
finish
until 40
advance
undisplay 1 7
undisp
info display
display
print tree
set var tree = {1, {2.5, "ab"}, {}, 'x', -3, 0x10, 1e3, -inf, nan, atom:0xFF800001}
set var v5 = "tab\there \x01 \xff"
print long
set var acc = 1 2
set var acc = {1, 2
set var acc = 1.5.
set var acc = n
set var nothing = 1
set var acc
set acc = 1
info registers
frame
help break
help info
help i r
help set
help nosuch
list down
list
list 1
list prog.tasm:40
list 99
continue
until
