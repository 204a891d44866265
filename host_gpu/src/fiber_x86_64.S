# host_gpu_fiber_switch(void** save, void* load): System V AMD64.
        .text
        .globl  host_gpu_fiber_switch
        .hidden host_gpu_fiber_switch
        .type   host_gpu_fiber_switch, @function
host_gpu_fiber_switch:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   host_gpu_fiber_switch, .-host_gpu_fiber_switch

# First code of a new fiber: r12 holds the argument, r13 the entry.
        .globl  host_gpu_fiber_start
        .hidden host_gpu_fiber_start
        .type   host_gpu_fiber_start, @function
host_gpu_fiber_start:
        movq    %r12, %rdi
        callq   *%r13
        ud2
        .size   host_gpu_fiber_start, .-host_gpu_fiber_start

        .section .note.GNU-stack,"",@progbits
