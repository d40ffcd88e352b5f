<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>BatchProgress</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>正在停止……</source>
        <translation>Stopping…</translation>
    </message>
    <message>
        <source>正在转换第 %1 个文件，共 %2 个：</source>
        <translation>Converting file %1 of %2:</translation>
    </message>
</context>
<context>
    <name>CAboutDlg</name>
    <message>
        <source>关于 Kolvex</source>
        <translation>About Kolvex</translation>
    </message>
    <message>
        <source>Kolvex 1.0 版</source>
        <translation>Kolvex version 1.0</translation>
    </message>
    <message>
        <source>批量转换图像文件格式</source>
        <translation>Converts image files in batches</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>CConverterDlg</name>
    <message>
        <source>转换</source>
        <translation>Convert</translation>
    </message>
    <message>
        <source>获取多个文件</source>
        <translation>Add Files...</translation>
    </message>
    <message>
        <source>转换格式</source>
        <translation>Target format</translation>
    </message>
    <message>
        <source>请选择目标文件类型</source>
        <translation>Please choose a target file type.</translation>
    </message>
    <message>
        <source>关闭(&amp;C)</source>
        <translation>&amp;Close</translation>
    </message>
    <message>
        <source>关于 Kolvex(&amp;A)...</source>
        <translation>&amp;About Kolvex...</translation>
    </message>
</context>
<context>
    <name>CFailureSummaryDlg</name>
    <message>
        <source>无法读取</source>
        <translation>cannot be read</translation>
    </message>
    <message>
        <source>无法写入</source>
        <translation>cannot be written</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>只转换了可读的部分（%1）</source>
        <translation>only the readable part was converted (%1)</translation>
    </message>
    <message numerus="yes">
        <source>%n 个文件没有完整转换：</source>
        <translation>
            <numerusform>%n file was not converted in full:</numerusform>
            <numerusform>%n files were not converted in full:</numerusform>
        </translation>
    </message>
</context>
</TS>
