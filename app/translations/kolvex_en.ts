<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>BatchProgress</name>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>%1 分 %2 秒</source>
        <translation>%1 min %2 s</translation>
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
    <name>CBatchProgressDlg</name>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>已完成 %1 个文件，共 %2 个</source>
        <translation>%1 of %2 files done</translation>
    </message>
    <message>
        <source>正在停止……</source>
        <translation>Stopping…</translation>
    </message>
    <message numerus="yes">
        <source>正在转换：%1，另有 %n 个</source>
        <translation>
            <numerusform>Converting %1 and %n more</numerusform>
            <numerusform>Converting %1 and %n more</numerusform>
        </translation>
    </message>
    <message>
        <source>正在转换：%1</source>
        <translation>Converting %1</translation>
    </message>
    <message>
        <source>剩余时间约 %1</source>
        <translation>About %1 left</translation>
    </message>
    <message>
        <source>正在估算剩余时间……</source>
        <translation>Estimating the time left…</translation>
    </message>
</context>
<context>
    <name>CBatchSummaryDlg</name>
    <message>
        <source>无法读取</source>
        <translation>cannot be read</translation>
    </message>
    <message>
        <source>无法写入</source>
        <translation>cannot be written</translation>
    </message>
    <message>
        <source>只转换了可读的部分（%1）</source>
        <translation>only the readable part was converted (%1)</translation>
    </message>
    <message numerus="yes">
        <source>已转换 %n 个文件，用时 %1</source>
        <translation>
            <numerusform>%n converted in %1</numerusform>
            <numerusform>%n converted in %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>已取消，%n 个文件没有转换</source>
        <translation>
            <numerusform>Cancelled: %n file was not converted</numerusform>
            <numerusform>Cancelled: %n files were not converted</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n 个文件没有完整转换：</source>
        <translation>
            <numerusform>%n file was not converted in full:</numerusform>
            <numerusform>%n files were not converted in full:</numerusform>
        </translation>
    </message>
    <message>
        <source>打开输出文件夹</source>
        <translation>Open Output Folder</translation>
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
    <message>
        <source>移除(&amp;R)</source>
        <translation>&amp;Remove</translation>
    </message>
    <message>
        <source>清空列表(&amp;L)</source>
        <translation>C&amp;lear List</translation>
    </message>
    <message>
        <source>添加文件夹</source>
        <translation>Add Folder...</translation>
    </message>
    <message>
        <source>移除</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>清空列表</source>
        <translation>Clear List</translation>
    </message>
    <message>
        <source>质量</source>
        <translation>Quality</translation>
    </message>
    <message>
        <source>JPEG、JPEG 2000 与彩色 TIFF 的压缩质量（1–100）</source>
        <translation>Compression quality of JPEG, JPEG 2000 and colour TIFF (1–100)</translation>
    </message>
    <message>
        <source>元数据</source>
        <translation>Metadata</translation>
    </message>
    <message>
        <source>全部保留</source>
        <translation>Keep metadata</translation>
    </message>
    <message>
        <source>去除位置</source>
        <translation>Strip location</translation>
    </message>
    <message>
        <source>全部去除</source>
        <translation>Strip all</translation>
    </message>
    <message>
        <source>输出文件保留的 EXIF、XMP、IPTC 与 ICC 数据</source>
        <translation>EXIF, XMP, IPTC and ICC data the outputs keep</translation>
    </message>
    <message>
        <source>色彩</source>
        <translation>Colour</translation>
    </message>
    <message>
        <source>保留配置文件</source>
        <translation>Keep profile</translation>
    </message>
    <message>
        <source>转换为 sRGB</source>
        <translation>Convert to sRGB</translation>
    </message>
    <message>
        <source>保留图片的 ICC 配置文件，或把颜色转换为 sRGB 并不写配置文件</source>
        <translation>Keep the pictures' ICC profiles, or convert the colours to sRGB and write no profile</translation>
    </message>
    <message>
        <source>GIF 真彩色</source>
        <translation>GIF true colour</translation>
    </message>
    <message>
        <source>GIF 保留真彩色图片的全部颜色，分成每块 256 色的多帧（无损，文件较大）</source>
        <translation>GIF keeps every colour of true-colour pictures, as frames of 256 colours each (lossless, larger files)</translation>
    </message>
    <message>
        <source>输出文件夹</source>
        <translation>Output folder</translation>
    </message>
    <message>
        <source>与原文件相同</source>
        <translation>Beside each file</translation>
    </message>
    <message>
        <source>浏览…</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>文件夹中没有 Kolvex 能读取的图像：%1</source>
        <translation>The folder holds no image Kolvex reads: %1</translation>
    </message>
    <message>
        <source>输出文件夹不存在：%1</source>
        <translation>The output folder does not exist: %1</translation>
    </message>
</context>
<context>
    <name>Translations</name>
    <message>
        <source>zh-CN</source>
        <translation>en</translation>
    </message>
</context>
</TS>
