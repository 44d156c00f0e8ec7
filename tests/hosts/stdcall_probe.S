/* int veska_stdcall_probe(void *fn, const unsigned *args, int count, int *result)
 *
 * Pushes `count` 32-bit arguments (args[0] last, so it ends up first), calls
 * fn, stores its result and returns how many bytes of the arguments the
 * callee left on the stack: 0 for a correct stdcall function. Written in
 * assembly so that no compiler adjusts the stack pointer around the call. */
    .text
    .globl _veska_stdcall_probe
_veska_stdcall_probe:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %ebx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl 20(%ebp), %ecx
    movl %eax, (%ecx)
    movl %ebx, %eax
    subl %esp, %eax
    movl %ebx, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
